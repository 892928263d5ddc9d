#include "methods/table.h"

#include "common/log.h"
#include "jobs/encoding.h"
#include "readers/handlers.h"
#include "readers/scard.h"

namespace corvane::methods {

namespace bj = boost::json;
namespace r = readers;
using readers::Runs;

namespace {

// Answers an empty string whatever the request holds; its row asks for no arguments, so the
// fallback for short requests cannot apply.
rpc::Result getChipIdentifier(readers::Client&, const rpc::RPCMessage&) {
    return bj::value(bj::string());
}

// Shared by the rows whose message does not depend on how many arguments arrived.
void missingAlias(const char* line) {
    CORVANE_DEBUG("{}", line);
}

constexpr MethodRow kMethods[] = {
    {"ConnectToReader", r::connectToReader, 1, Fallback::False, Runs::Pcsc, nullptr},
    {"DisconnectFromReader", r::disconnectFromReader, 1, Fallback::None, Runs::Pcsc, nullptr},
    {"GetDeviceName", r::getDeviceName, 1, Fallback::Empty, Runs::Table, nullptr},
    {"GetDeviceType", r::getDeviceType, 1, Fallback::Empty, Runs::Table, nullptr},
    {"SetCardType", r::setCardType, 2, Fallback::None, Runs::Table, nullptr},
    {"GetCardType", r::getCardType, 1, Fallback::CardType, Runs::Table, nullptr},
    {"CreateCardContext", r::createCardContext, 1, Fallback::Empty, Runs::Table, nullptr},
    {"DestroyCardContext", r::destroyCardContext, 2, Fallback::None, Runs::Table, nullptr},
    {"ConnectToCard", r::connectToCard, 1, Fallback::False, Runs::Pcsc,
     [](std::size_t) { missingAlias("connectToCard: missing alias argument"); }},
    {"IsConnectedToCard", r::isConnectedToCard, 1, Fallback::False, Runs::Table, nullptr},
    {"DisconnectFromCard", r::disconnectFromCard, 1, Fallback::None, Runs::Pcsc,
     [](std::size_t) { missingAlias("disconnectFromCard: missing alias argument"); }},
    {"ReconnectToCard", r::connectToCard, 1, Fallback::False, Runs::Reconnect, nullptr},
    {"SendRawCmd", r::sendRawCmd, 3, Fallback::Empty, Runs::Pcsc,
     [](std::size_t got) {
         // Takes the real count, unlike the other callbacks: a request with one argument logs "got
         // 1, need 3".
         CORVANE_DEBUG("sendRawCmd: insufficient arguments, got {}, need 3", got);
     }},
    {"WaitCardInsertion", r::waitCardInsertion, 1, Fallback::False, Runs::Wait,
     [](std::size_t) { missingAlias("waitCardInsertion: missing alias argument"); }},
    {"WaitCardRemoval", r::waitCardRemoval, 1, Fallback::False, Runs::Wait, nullptr},
    {"EncodeFromQueue", jobs::encodeFromQueue, 2, Fallback::None, Runs::Table, nullptr},
    {"GetChipIdentifier", getChipIdentifier, 0, Fallback::None, Runs::Table, nullptr},
    // Readers as a workstation has them.
    {"ListReaders", r::listReaders, 0, Fallback::EmptyList, Runs::Pcsc, nullptr},
    {"AttachReader", r::attachReader, 2, Fallback::False, Runs::Pcsc, nullptr},
    {"GetCardStatus", r::getCardStatus, 1, Fallback::Null, Runs::Pcsc, nullptr},
    {"WatchReaders", r::watchReaders, 0, Fallback::False, Runs::Table, nullptr},
    {"CancelWait", r::cancelWait, 0, Fallback::False, Runs::OnArrival, nullptr},
    {"BeginTransaction", r::beginTransaction, 1, Fallback::False, Runs::Pcsc, nullptr},
    {"EndTransaction", r::endTransaction, 1, Fallback::False, Runs::Pcsc, nullptr},
    {"Control", r::control, 3, Fallback::Empty, Runs::Pcsc, nullptr},
    {"GetAttribute", r::getAttribute, 2, Fallback::Empty, Runs::Pcsc, nullptr},
    {"GetLastError", r::getLastError, 0, Fallback::None, Runs::Table, nullptr},
    {"SimulateCard", r::simulateCard, 2, Fallback::False, Runs::Table, nullptr},
    {"InsertCard", r::insertCard, 2, Fallback::False, Runs::Table, nullptr},
    {"RestoreCard", r::restoreCard, 1, Fallback::False, Runs::Table, nullptr},
    // PC/SC one call for one, on contexts and handles named by ids. They check
    // their arguments themselves and answer a refusal for too few, so their
    // fallback is never answered.
    {"SCardEstablishContext", r::scardEstablishContext, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardReleaseContext", r::scardReleaseContext, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardListReaders", r::scardListReaders, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardGetStatusChange", r::scardGetStatusChange, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardCancel", r::scardCancel, 0, Fallback::Null, Runs::OnArrival, nullptr},
    {"SCardConnect", r::scardConnect, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardReconnect", r::scardReconnect, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardDisconnect", r::scardDisconnect, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardTransmit", r::scardTransmit, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardStatus", r::scardStatus, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardControl", r::scardControl, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardGetAttrib", r::scardGetAttrib, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardSetAttrib", r::scardSetAttrib, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardBeginTransaction", r::scardBeginTransaction, 0, Fallback::Null, Runs::Context, nullptr},
    {"SCardEndTransaction", r::scardEndTransaction, 0, Fallback::Null, Runs::Context, nullptr},
};

}  // namespace

// Scans in table order and compares names exactly, including case, so "sendrawcmd" finds nothing.
// If a name stood in two rows, the first would win. The pointer leads into the constant table and
// stays valid for the life of the process; null makes the dispatcher answer "Unknown method".
const MethodRow* findMethod(std::string_view name) {
    for (const auto& row : kMethods)
        if (row.name == name) return &row;
    return nullptr;
}

// A view of the same constant rows, not a copy.
std::span<const MethodRow> methodTable() {
    return kMethods;
}

// None and Null differ: None yields no result at all, while Null yields a result whose value is
// JSON null. Likewise Empty is an empty string and EmptyList an empty array, so a client gets the
// type the method's fallback calls for.
rpc::Result fallbackValue(Fallback f) {
    switch (f) {
        case Fallback::None:
            return std::nullopt;
        case Fallback::False:
            return bj::value(false);
        case Fallback::Empty:
            return bj::value(bj::string());
        case Fallback::CardType:
            return bj::value(bj::string("DESFireEV1"));
        case Fallback::EmptyList:
            return bj::value(bj::array());
        case Fallback::Null:
            return bj::value(nullptr);
    }
    // Reached only by a value outside the cases above, which then counts as no result.
    return std::nullopt;
}

}  // namespace corvane::methods
