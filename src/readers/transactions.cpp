// Transactions on an entry's card, control codes and attributes: each needs
// the card connection and makes one PC/SC call on its handle.
#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "pcsc/pcsc.h"
#include "readers/apdu.h"
#include "readers/backend.h"
#include "readers/client.h"
#include "readers/control_codes.h"
#include "readers/handlers.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace asio = boost::asio;
namespace bj = boost::json;
using logfmt::text;

namespace {

// The entry under the alias of argument 0; without one, "Reader not found"
// is written and recorded.
Reader* attachedEntry(Client& c, const RPCMessage& msg, std::string& alias) {
    // An argument 0 that is missing or not a string leaves the alias empty, so it ends in the same
    // branch as an unknown alias, the message then having nothing after its colon.
    Reader* entry = rpc::stringArg(msg, 0, alias) ? c.table.find(alias) : nullptr;
    if (!entry) {
        logf("[{}] Reader not found: {}", c.deviceID, text(alias));
        c.failed("Reader not found: " + alias);
    }
    return entry;
}

// Ok when the entry holds a valid card handle. The handlers ask this before they use scardCard and
// skip their PC/SC call when it fails.
Outcome needsCard(const Reader& entry) {
    if (entry.scardCard.valid()) return {};
    return Outcome::failed("No card connection on reader: " + entry.Alias);
}

// Runs op on an entry; a failure is written and recorded.
template <class Op>
bool withCard(Client& c, Reader* entry, Op op) {
    // attachedEntry has already written and recorded a missing entry; reporting it here again
    // would record the failure twice.
    if (!entry) return false;
    Outcome out = op(*entry);
    if (!out.ok) {
        logf("[{}] {}", c.deviceID, text(out.reason));
        c.failed(out.reason, out.status);
    }
    return out.ok;
}

// The feature query, what the service was started to allow, and the codes
// the reader itself reports for its PIN-pad and display features; every
// other code is refused before it reaches the reader's driver.
Outcome controlAllowed(Client& c, const Reader& e, uint32_t code) {
    if (controlCodeAllowed(c.settings, e.scardCard, code)) return {};
    // The code is shown in decimal, as -allow-control takes it, and as eight hex digits: 1024
    // reads "1024 (0x00000400)".
    return Outcome::failed(fmt::format(
        "Control code {0} (0x{0:08X}) is not allowed on reader {1}: the service allows the feature "
        "query and the PIN-pad features the reader reports; -allow-control {0} allows this one",
        code, e.Alias));
}

}  // namespace

// Ends the transactions held past their time: no exchange for the idle
// limit, or the longest a transaction may last. On the connection's PC/SC
// thread, as a request would be. When the next one is due, or max.
std::chrono::steady_clock::time_point endOverdueTransactions(Client& c) {
    using Clock = std::chrono::steady_clock;
    const Limits& l = c.settings.limits;
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const std::string& alias : c.table.inTransaction()) {
        Reader* e = c.table.find(alias);
        // The list holds aliases, not entries, so each one is looked up again and passed over when
        // it is gone or no longer in a transaction.
        if (!e || !e->inTransaction) continue;
        // The idle deadline moves with every exchange, the other stays fixed from the beginning.
        // With limits of 5 s and 60 s, a transaction begun at 0 whose last exchange was at 58 has
        // the deadlines 63 and 60, so the longest duration ends it.
        const auto idleUntil = e->lastExchange + l.transactionIdle;
        const auto maxUntil = e->transactionBegun + l.transactionMax;
        if (now < idleUntil && now < maxUntil) {
            // Not due yet: the nearer of its two deadlines competes with those of the other
            // entries, so the watch wakes for whichever comes first.
            next = std::min({next, idleUntil, maxUntil});
            continue;
        }
        // When both deadlines have passed, the idle limit is the reason given.
        const bool idle = now >= idleUntil;
        // Reset, so that what the transaction unlocked (a PIN verified) is
        // locked again for whoever comes next.
        if (e->scardCard.valid()) e->scardCard.endTransaction(SCARD_RESET_CARD);
        // Cleared even when the card handle is no longer valid and nothing could be reset,
        // otherwise the entry would stay overdue.
        e->inTransaction = false;
        const auto ms = [](auto d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // Kept on the entry because the client is not asking at this moment: its next
        // EndTransaction fails with this text, unless a new transaction clears it first.
        e->transactionEnded =
            idle ? fmt::format(
                       "Transaction on {} ended after {} ms without an exchange; the "
                       "card was reset",
                       alias, ms(l.transactionIdle))
                 : fmt::format(
                       "Transaction on {} ended after {} ms, the longest one may last; "
                       "the card was reset",
                       alias, ms(l.transactionMax));
        logf("[{}] {}", c.deviceID, text(e->transactionEnded));
        c.failures.record("EndTransaction", e->transactionEnded);
    }
    return next;
}

namespace {

// Sleeps until a deadline, has the overdue transactions ended on the PC/SC thread, then sleeps
// until the deadline that pass returned. It finishes when no transaction is left or the threads
// are closed. The shared_ptr keeps the client alive across the waits.
asio::awaitable<void> transactionWatch(std::shared_ptr<Client> c) {
    using Clock = std::chrono::steady_clock;
    if (!c->transactionTimer)
        c->transactionTimer = std::make_unique<asio::steady_timer>(c->executor);
    asio::steady_timer& timer = *c->transactionTimer;
    // A watch is started by a transaction just begun, so one idle limit from now is the first
    // wake; the later ones come from endOverdueTransactions.
    Clock::time_point next = Clock::now() + c->settings.limits.transactionIdle;
    while (next != Clock::time_point::max() && !c->threads.closed()) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait completes with an error, which as_tuple hands over as a value instead
        // of throwing; no transaction is ended then.
        if (ec || c->threads.closed()) break;
        next = Clock::time_point::max();  // stays so when the call cannot be made
        // The lambda writes to next by reference. That holds because this coroutine stays
        // suspended, with its locals alive, until the call has been awaited below.
        Call call{"EndTransaction", Runs::Pcsc,
                  [&next](Client& c) -> Result {
                      next = endOverdueTransactions(c);
                      return std::nullopt;
                  },
                  std::nullopt};
        auto op = run(c, std::move(call));
        co_await std::move(op);
    }
    // From here on, the next transaction begun starts a new watch.
    c->watchingTransactions = false;
}

}  // namespace

// Runs the task on the client's executor without anyone waiting for it, so an exception would go
// unnoticed if the completion handler did not log it. The device ID is copied, and the handler
// needs no client.
void spawnWatch(Client& c, boost::asio::awaitable<void> task) {
    asio::co_spawn(c.executor, std::move(task), [id = c.deviceID](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            logf("[{}] Watching transactions failed: {}", id, x.what());
        }
    });
}

// Posted rather than done in place, so that the flag is tested and set on the executor the watch
// runs on and clears it from. A transaction begun while a watch is running finds the flag set and
// starts no second one.
void watchTransactions(Client& c) {
    asio::post(c.executor, [self = c.shared_from_this()] {
        if (self->watchingTransactions || self->threads.closed()) return;
        self->watchingTransactions = true;
        spawnWatch(*self, transactionWatch(self));
    });
}

// Turns the status of a PC/SC call into an Outcome. A failure names the call and the alias and
// carries the status along, which withCard hands to c.failed.
Outcome called(const char* what, const Reader& entry, const pcsc::Status& st) {
    if (st.ok()) return {};
    return Outcome::failed(fmt::format("{} on reader {} failed: {}", what, entry.Alias, st.text()),
                           st);
}

// Says which transaction of this same connection already holds the entry's device, or returns an
// empty text when none does. The search goes by device name, since another alias or a context can
// be using the same reader.
std::string ownTransactionBlocks(Client& c, const Reader& e, const std::string& alias) {
    if (std::string other = c.table.transactionOn(e.DeviceName, alias); !other.empty())
        return fmt::format(
            "Reader of {} is in a transaction through {} on this connection: end that one first",
            alias, other);
    if (c.contexts.shared->heldOn(e.DeviceName, 0) != 0)
        return fmt::format(
            "Reader of {} is in a transaction of a context of this connection: end that one first",
            alias);
    return {};
}

Outcome heldThroughAnother(Client& c, const Reader& e, const std::string& alias) {
    std::string why = ownTransactionBlocks(c, e, alias);
    if (why.empty()) return {};
    return Outcome::failed(std::move(why));
}

// Each step runs only if the one before it succeeded: a card connection, no other transaction of
// this connection on the device, then the PC/SC call. The client gets only a boolean; the reason
// goes to the log and the failure record.
Result beginTransaction(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    return bj::value(withCard(c, entry, [&](Reader& e) {
        // Beginning again succeeds without a second PC/SC call and without renewing the start
        // time, so a single EndTransaction is enough.
        if (e.inTransaction) return Outcome{};
        Outcome out = needsCard(e);
        // The card's lock is this connection's already: waiting for it would
        // wait for ourselves.
        if (out.ok) out = heldThroughAnother(c, e, alias);
        if (out.ok) out = called("Beginning a transaction", e, e.scardCard.beginTransaction());
        if (out.ok) {
            e.inTransaction = true;
            // Both times start equal, so a transaction that never sees an exchange counts as idle
            // from its beginning. An expiry text left from an earlier transaction no longer
            // applies and is dropped.
            e.transactionBegun = e.lastExchange = std::chrono::steady_clock::now();
            e.transactionEnded.clear();
            logf("[{}] Transaction begun on {}", c.deviceID, text(alias));
            watchTransactions(c);
        }
        return out;
    }));
}

Result endTransaction(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    return bj::value(withCard(c, entry, [&](Reader& e) {
        // The transaction ran out before the client ended it. The exchange empties the stored
        // reason as it returns it, so a further EndTransaction gets the plain message below.
        if (!e.inTransaction && !e.transactionEnded.empty())
            return Outcome::failed(std::exchange(e.transactionEnded, {}));
        if (!e.inTransaction) return Outcome::failed("No transaction in progress on " + alias);
        Outcome out = needsCard(e);
        if (out.ok) out = called("Ending a transaction", e, e.scardCard.endTransaction());
        // Cleared on failure too, so that a later BeginTransaction goes through its steps again
        // instead of returning early.
        e.inTransaction = false;
        if (out.ok) logf("[{}] Transaction ended on {}", c.deviceID, text(alias));
        return out;
    }));
}

Result control(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    std::vector<uint8_t> in, out;
    const auto code = rpc::u32Arg(msg, 1);
    const bool ok = withCard(c, entry, [&](Reader& e) {
        // The arguments are checked before the card, so a bad code or undecodable data fails
        // without any PC/SC call.
        if (!code) return Outcome::failed("Invalid control code");
        std::string err;
        if (decodeBytes(msg.args()[2], in, err) != ApduParse::Ok)
            return Outcome::failed("Failed to decode control data: " +
                                   (err.empty() ? std::string("not an array or a text") : err));
        Outcome o = needsCard(e);
        if (o.ok) o = controlAllowed(c, e, *code);
        if (o.ok) o = called("Control", e, e.scardCard.control(*code, in, out));
        // A successful control code counts as an exchange and puts off the idle deadline; the
        // longest duration is not extended.
        if (o.ok && e.inTransaction) e.lastExchange = std::chrono::steady_clock::now();
        return o;
    });
    // An empty text stands for a failure as well as for a reply without bytes; only the recorded
    // failure tells them apart.
    return bj::value(bj::string(ok ? codec::base64Encode(out) : std::string()));
}

Result getAttribute(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    std::vector<uint8_t> out;
    const auto id = rpc::u32Arg(msg, 1);
    const bool ok = withCard(c, entry, [&](Reader& e) {
        if (!id) return Outcome::failed("Invalid attribute id");
        Outcome o = needsCard(e);
        // The read goes through the backend, and this handler does not renew lastExchange as
        // Control does.
        return o.ok ? c.backend.attribute(c, e, *id, out) : o;
    });
    return bj::value(bj::string(ok ? codec::base64Encode(out) : std::string()));
}

}  // namespace corvane::readers
