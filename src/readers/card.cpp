// The card connection of a reader entry.
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/backend.h"
#include "readers/reader_table.h"

namespace corvane::readers {

namespace bj = boost::json;
using connection::RPCMessage;
using logfmt::quote;
using logfmt::text;

Result ReaderTable::connectToCard(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(false);
    CORVANE_DEBUG("connectToCard: attempting connection to reader {}", quote(alias));
    // Entries are added and removed only by handlers, which never run side
    // by side with this one: the entry stays while its card is opened.
    Reader* entry = nullptr;
    {
        std::lock_guard lock(mu);
        if (auto it = readers.find(alias); it != readers.end()) entry = &it->second;
    }
    if (!entry) {
        CORVANE_DEBUG("connectToCard: reader not found {}", quote(alias));
        failed("Reader not found: " + alias);
        return bj::value(false);
    }
    if (!backend.openCard(*this, *entry, alias)) return bj::value(false);
    {
        std::lock_guard lock(mu);
        entry->ActiveCard = true;
        cardStates[alias] = true;
    }
    logf("[{}] Connected to card on {}", deviceID, text(alias));
    CORVANE_DEBUG("connectToCard: connection complete");
    return bj::value(true);
}

Result ReaderTable::isConnectedToCard(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(false);
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    return bj::value(it != readers.end() && it->second.ActiveCard);
}

Result ReaderTable::disconnectFromCard(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return std::nullopt;
    CORVANE_DEBUG("disconnectFromCard: disconnecting from reader {}", quote(alias));
    Reader* entry = nullptr;
    {
        std::lock_guard lock(mu);
        if (auto it = readers.find(alias); it != readers.end()) {
            it->second.ActiveCard = false;
            entry = &it->second;
        }
        cardStates[alias] = false;
    }
    if (entry) {
        CORVANE_DEBUG("disconnectFromCard: marked reader as inactive");
        // Closing the card connection ends a transaction on it.
        if (entry->inTransaction) {
            backend.endTransaction(*this, *entry);
            entry->inTransaction = false;
        }
    }
    logf("[{}] Disconnected from card on {}", deviceID, text(alias));
    CORVANE_DEBUG("disconnectFromCard: disconnection complete");
    return std::nullopt;
}

}  // namespace corvane::readers
