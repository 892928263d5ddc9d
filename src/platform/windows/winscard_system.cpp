// WinSCard's functions by their own names: this file alone never includes
// the PC/SC API, whose names go to the service's entry points.
#include "platform/windows/winscard_calls.h"

namespace corvane::platform::winscard {

System& system() {
    static System s{SCardEstablishContext, SCardReleaseContext,   SCardListReadersA,
                    SCardConnectA,         SCardReconnect,        SCardDisconnect,
                    SCardTransmit,         SCardGetStatusChangeA, SCardStatusA,
                    SCardCancel,           SCardBeginTransaction, SCardEndTransaction,
                    SCardControl,          SCardGetAttrib,        SCardSetAttrib};
    return s;
}

}  // namespace corvane::platform::winscard
