#pragma once
// One entry of a connection's reader table.
#include <string>

#include "pcsc/pcsc.h"
#include "readers/hold.h"

namespace corvane::readers {

struct Reader {
    std::string Alias;
    std::string DeviceType;
    std::string DeviceName;
    bool IsConnected = false;
    bool ActiveCard = false;
    std::string CardContext;
    std::string CardType;
    // The card handle. In real mode opened, used and released on the
    // connection's PC/SC worker only; an entry holding one is destroyed there.
    pcsc::Card scardCard;
    // The transaction begun through scardCard, while it is held.
    Hold transaction;
    // Why the service ended the entry's last transaction itself; told by the
    // next EndTransaction.
    std::string transactionEnded;
};

}  // namespace corvane::readers
