// The card connection of a reader entry, and what the reader holds.
#include "readers/card.h"

#include <map>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/calls.h"
#include "readers/client.h"
#include "readers/handle_count.h"
#include "readers/handlers.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;
using logfmt::quote;
using logfmt::text;
using rpc::stringArg;

namespace {

// The aliases' handles; the contexts of the SCard methods count theirs apart.
ReaderHandleCount aliasHandles;

// Why a new handle may not be opened for the entry, or "".
std::string refusedHandle(Client& c, const Reader& entry, const std::string& alias,
                          std::shared_ptr<void>& ticket) {
    const Limits& l = c.settings.limits;
    // The reader's lock is this connection's: connecting would wait for it.
    if (std::string why = ownTransactionBlocks(c, entry, alias); !why.empty()) return why;
    if (c.cardsOpen->load() >= l.cardsPerConnection)
        return fmt::format("Too many card connections: a connection may hold {} at once",
                           l.cardsPerConnection);
    // pcscd's own bound a reader is shared with every program of the
    // workstation; mock readers have none to share.
    if (c.settings.mock()) return {};
    ticket = aliasHandles.take(entry.DeviceName, l.cardsPerReader);
    if (!ticket)
        return fmt::format("Too many card connections on the reader of {}: {} are open already",
                           alias, l.cardsPerReader);
    return {};
}

// The connection's count of open handles, read by its contexts' threads too,
// and the reader's ticket: both go when the handle does.
std::shared_ptr<void> countedOpen(Client& c, std::shared_ptr<void> readerTicket) {
    struct Counted {
        Counted(std::shared_ptr<std::atomic<std::size_t>> n, std::shared_ptr<void> r)
            : count(std::move(n)), reader(std::move(r)) {
            count->fetch_add(1);
        }
        ~Counted() { count->fetch_sub(1); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        const std::shared_ptr<std::atomic<std::size_t>> count;
        std::shared_ptr<void> reader;
    };
    return std::make_shared<Counted>(c.cardsOpen, std::move(readerTicket));
}

}  // namespace

Result connectToCard(Client& c, const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(false);
    CORVANE_DEBUG("connectToCard: attempting connection to reader {}", quote(alias));
    Reader* entry = c.table.find(alias);
    if (!entry) {
        CORVANE_DEBUG("connectToCard: reader not found {}", quote(alias));
        c.failed("Reader not found: " + alias);
        return bj::value(false);
    }
    // Taken before the call: a connect that waits counts too.
    std::shared_ptr<void> ticket;
    if (!entry->scardCard.valid()) {
        if (std::string why = refusedHandle(c, *entry, alias, ticket); !why.empty()) {
            logf("[{}] {}", c.deviceID, text(why));
            c.failed(std::move(why));
            return bj::value(false);
        }
    }
    if (!c.backend.openCard(c, *entry, alias)) return bj::value(false);
    if (!entry->scardCard.keeps()) {
        // A handle opened anew in place of a dead one counts as the old did.
        if (!ticket && !c.settings.mock()) ticket = aliasHandles.take(entry->DeviceName, 0, true);
        entry->scardCard.keepWhileOpen(countedOpen(c, std::move(ticket)));
    }
    c.table.markCard(alias, true);
    logf("[{}] Connected to card on {}", c.deviceID, text(alias));
    CORVANE_DEBUG("connectToCard: connection complete");
    return bj::value(true);
}

Result isConnectedToCard(Client& c, const RPCMessage& msg) {
    std::string alias;
    bool open = false;
    if (stringArg(msg, 0, alias)) c.table.with(alias, [&](Reader& e) { open = e.ActiveCard; });
    return bj::value(open);
}

Result disconnectFromCard(Client& c, const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return std::nullopt;
    CORVANE_DEBUG("disconnectFromCard: disconnecting from reader {}", quote(alias));
    c.table.markCard(alias, false);
    if (Reader* entry = c.table.find(alias)) {
        CORVANE_DEBUG("disconnectFromCard: marked reader as inactive");
        c.backend.closeCard(c, *entry);
    }
    logf("[{}] Disconnected from card on {}", c.deviceID, text(alias));
    CORVANE_DEBUG("disconnectFromCard: disconnection complete");
    return std::nullopt;
}

Result getCardStatus(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = stringArg(msg, 0, alias) ? c.table.find(alias) : nullptr;
    if (!entry) return bj::value(nullptr);
    bool present = false, connected = false;
    std::string protocol;
    std::vector<uint8_t> atr;
    uint32_t flags = 0;
    if (entry->scardCard.valid() && entry->scardCard.state(flags, &atr).ok()) {
        connected = true;
        present = (flags & SCARD_PRESENT) != 0;
        protocol = entry->scardCard.protocolName();
    } else {
        // Without a live handle the reader's own state tells.
        atr.clear();
        pcsc::ReaderState rs;
        rs.name = entry->DeviceName;
        if (c.onContext([&](const pcsc::Context& ctx) {
                 return ctx.getStatusChange(rs, 0);
             }).ok() &&
            (rs.eventState & pcsc::kStatePresent)) {
            present = true;
            atr = rs.atr;
        }
    }
    bj::object o;
    o["atr"] = codec::base64Encode(atr);
    o["cardPresent"] = present;
    o["connected"] = connected;
    o["protocol"] = protocol;
    o["reader"] = entry->DeviceName;
    return bj::value(std::move(o));
}

boost::asio::awaitable<bool> openCardFor(std::shared_ptr<Client> c, std::string alias) {
    Call call;
    call.method = "ConnectToCard";
    call.runs = Runs::Pcsc;
    call.unavailable = bj::value(false);
    call.body = [alias = std::move(alias)](Client& c) {
        RPCMessage req;
        req.Args = bj::array{bj::string(alias)};
        return connectToCard(c, req);
    };
    auto op = run(std::move(c), std::move(call));
    const Result r = co_await std::move(op);
    co_return r && r->is_bool() && r->get_bool();
}

}  // namespace corvane::readers
