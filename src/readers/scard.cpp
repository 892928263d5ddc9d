// The SCard methods. Each routed method is a check of its arguments, made
// where the call is routed (the I/O thread), and its PC/SC work, made on its
// context's thread; see routed().
#include "readers/scard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "pcsc/pcsc.h"
#include "pcsc/statuses.h"
#include "readers/apdu.h"
#include "readers/calls.h"
#include "readers/client.h"
#include "readers/contexts.h"
#include "readers/control_codes.h"
#include "readers/failure.h"
#include "readers/pcsc_threads.h"
#include "readers/status_waits.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// ---- answers ----------------------------------------------------------------

struct Refusal {
    long code = SCARD_E_INVALID_PARAMETER;
    std::string reason;
};
using Check = std::optional<Refusal>;

// Converts to a filled Check, so the argument checks can return it directly; an empty Check means
// that the argument was accepted.
Refusal badArgument(std::string why) {
    return Refusal{SCARD_E_INVALID_PARAMETER, std::move(why)};
}

// The cast keeps the low 32 bits, so the code prints as eight hex digits whatever the width and
// sign of long: 0x80100022 gives "0x80100022", with no sign-extended digits in front.
bj::object failure(long code) {
    bj::object o;
    o["ok"] = false;
    o["code"] = fmt::format("0x{:08X}", static_cast<uint32_t>(code));
    if (std::string_view name = responseName(code); !name.empty()) o["name"] = name;
    return o;
}

// Takes the fields of the answer by value, so that callers can move them in, and needs none for a
// call that returns nothing but its success.
bj::value ok(bj::object o = {}) {
    o["ok"] = true;
    return bj::value(std::move(o));
}

bj::value failed(const pcsc::Status& st) {
    return bj::value(failure(st.code));
}

// The "refused" text sets apart a call that the service itself turned down from one that PC/SC
// answered with an error, which goes through failed() and carries only the code and name.
bj::value refused(const Refusal& r) {
    bj::object o = failure(r.code);
    o["refused"] = r.reason;
    return bj::value(std::move(o));
}

// What SCardGetStatusChange answered.
bj::value statusAnswer(long code, const std::vector<pcsc::ReaderState>& states) {
    if (code != SCARD_S_SUCCESS) return failed(pcsc::Status{code});
    bj::array out;
    for (const auto& rs : states) {
        bj::object o;
        o["reader"] = rs.name;
        o["eventState"] = rs.eventState;
        o["count"] = rs.eventState >> 16;
        o["atr"] = codec::base64Encode(rs.atr);
        out.emplace_back(std::move(o));
    }
    bj::object o;
    o["readers"] = std::move(out);
    return ok(std::move(o));
}

}  // namespace

// Only words the answer: bound goes into the text and nothing is counted here, so the caller has
// to have found the bound reached.
Result scardTooManyCalls(std::size_t bound) {
    return refused({SCARD_E_NO_MEMORY,
                    fmt::format("Too many calls on the contexts of this connection: it may have "
                                "{} running or waiting at once",
                                bound)});
}

namespace {

// ---- arguments --------------------------------------------------------------

// Argument i, or nullptr when it is missing or null.
const bj::value* arg(const RPCMessage& msg, std::size_t i) {
    const auto& a = msg.args();
    return i < a.size() && !a[i].is_null() ? &a[i] : nullptr;
}

// An id or a code: a number from 0 to 4294967295, truncated toward zero.
Check u32(const RPCMessage& msg, std::size_t i, const char* what, uint32_t& out) {
    if (auto v = rpc::u32Arg(msg, i)) {
        out = *v;
        return std::nullopt;
    }
    // Arguments are counted from 1 in the messages and from 0 in the code, so index 2 is reported
    // as argument 3.
    return badArgument(
        fmt::format("Argument {} ({}) must be a number from 0 to 4294967295", i + 1, what));
}

// One of the words of a table; absent (or null) is fallback, when there is one.
template <std::size_t N>
Check word(const RPCMessage& msg, std::size_t i, const char* what,
           const std::array<std::pair<std::string_view, DWORD>, N>& words,
           std::optional<DWORD> fallback, DWORD& out) {
    const bj::value* v = arg(msg, i);
    // Without a fallback a missing word falls through to the refusal below, which is how share is
    // made a required argument.
    if (!v && fallback) {
        out = *fallback;
        return std::nullopt;
    }
    if (v && v->is_string())
        for (const auto& [w, value] : words)
            if (v->get_string() == w) {
                out = value;
                return std::nullopt;
            }
    // Lists the accepted words from the table itself, as in "shared", "exclusive", "direct", so a
    // new row shows up in the message without further change.
    std::string list;
    for (const auto& [w, value] : words)
        list += (list.empty() ? "\"" : ", \"") + std::string(w) + "\"";
    return badArgument(fmt::format("Argument {} ({}) must be one of {}{}", i + 1, what, list,
                                   fallback ? ", or null" : ""));
}

constexpr std::array<std::pair<std::string_view, DWORD>, 3> kShares{{
    {"shared", SCARD_SHARE_SHARED},
    {"exclusive", SCARD_SHARE_EXCLUSIVE},
    {"direct", SCARD_SHARE_DIRECT},
}};
constexpr std::array<std::pair<std::string_view, DWORD>, 3> kProtocols{{
    {"t0", SCARD_PROTOCOL_T0},
    {"t1", SCARD_PROTOCOL_T1},
    {"raw", SCARD_PROTOCOL_RAW},
}};
constexpr std::array<std::pair<std::string_view, DWORD>, 4> kDispositions{{
    {"leave", SCARD_LEAVE_CARD},
    {"reset", SCARD_RESET_CARD},
    {"unpower", SCARD_UNPOWER_CARD},
    {"eject", SCARD_EJECT_CARD},
}};

// Preferred protocols: an array of protocol words; absent, null or empty for
// none.
Check protocols(const RPCMessage& msg, std::size_t i, DWORD& out) {
    // Starts from 0, which is also the result for a missing or empty list, and adds one bit for
    // each word: ["t0","t1"] gives 1 | 2 = 3. One unknown word or non-text element refuses the
    // whole list, and out may then hold the bits of the words before it.
    out = 0;
    const bj::value* v = arg(msg, i);
    if (!v) return std::nullopt;
    if (v->is_array()) {
        bool good = true;
        for (const auto& p : v->get_array()) {
            good = good && p.is_string();
            if (!good) break;
            auto it = std::find_if(kProtocols.begin(), kProtocols.end(),
                                   [&](const auto& w) { return p.get_string() == w.first; });
            good = it != kProtocols.end();
            if (good) out |= it->second;
        }
        if (good) return std::nullopt;
    }
    return badArgument(fmt::format(
        "Argument {} (protocols) must be an array of \"t0\", \"t1\", \"raw\", or null", i + 1));
}

// Bytes as SendRawCmd takes them: an array of numbers, or base64 (else hex).
Check bytes(const RPCMessage& msg, std::size_t i, const char* what, bool required,
            std::vector<uint8_t>& out) {
    // Cleared first because transmitOn() passes a buffer that still holds the previous command,
    // and because a missing optional argument has to come out as no bytes.
    out.clear();
    const bj::value* v = arg(msg, i);
    if (!v && !required) return std::nullopt;
    std::string err;
    if (v && decodeBytes(*v, out, err) == ApduParse::Ok) return std::nullopt;
    return badArgument(fmt::format("Argument {} ({}) must be an array of byte values or base64{}",
                                   i + 1, what, err.empty() ? "" : ": " + err));
}

// A time limit in milliseconds, truncated; absent or null for none (-1).
Check timeLimit(const RPCMessage& msg, std::size_t i, int64_t& out) {
    out = -1;
    const bj::value* v = arg(msg, i);
    double d;
    if (!v) return std::nullopt;
    if (rpc::asNumber(*v, d) && d >= 0) {
        // Capped before the cast, so a huge number becomes 4294967295 rather than an undefined
        // conversion: 1500.9 gives 1500 and 0.4 gives 0. Negative numbers and NaN fail the d >= 0
        // test and are refused, so -1 comes out for "no limit" alone.
        out = d >= 4294967295.0 ? 4294967295LL : static_cast<int64_t>(std::trunc(d));
        return std::nullopt;
    }
    return badArgument(fmt::format(
        "Argument {} (timeout) must be a number of milliseconds from 0, or null for none", i + 1));
}

// The reader states of SCardGetStatusChange: {"reader","currentState"} each.
Check readerStates(const RPCMessage& msg, std::size_t i, std::vector<pcsc::ReaderState>& out) {
    out.clear();
    const bj::value* v = arg(msg, i);
    bool good = v && v->is_array();
    if (good) {
        for (const auto& e : v->get_array()) {
            const bj::object* o = e.if_object();
            const bj::value* name = o ? o->if_contains("reader") : nullptr;
            const bj::value* state = o ? o->if_contains("currentState") : nullptr;
            // Set anew for each element: a missing or null currentState leaves it at 0, which is
            // SCARD_STATE_UNAWARE, instead of the number of the element before.
            double d = 0;
            good = name && name->is_string() &&
                   (!state || state->is_null() ||
                    (rpc::asNumber(*state, d) && d >= 0 && d <= 4294967295.0));
            // One bad element refuses the call as a whole. The elements before it are already in
            // out, so out is of use only when the Check is empty.
            if (!good) break;
            pcsc::ReaderState rs;
            rs.name = std::string(name->get_string());
            rs.currentState = static_cast<uint32_t>(std::trunc(d));
            out.push_back(std::move(rs));
        }
    }
    if (good) return std::nullopt;
    return badArgument(
        fmt::format("Argument {} (readerStates) must be an array of objects, each with a text "
                    "reader and a currentState from 0 to 4294967295 or none",
                    i + 1));
}

// Compares for equality, not by bits: 0 or a mask of several protocols matches no row, and the
// callers then leave "protocol" out of their answer.
std::optional<std::string_view> protocolWord(DWORD p) {
    for (const auto& [w, value] : kProtocols)
        if (value == p) return w;
    return std::nullopt;
}

// ---- routing ----------------------------------------------------------------

// What a call may wait for in pcscd while another handle holds a
// transaction on its reader.
enum class Guard {
    // The call is made without asking who holds a transaction. Ending a transaction has to be of
    // this kind, or the call that frees the reader could itself be turned away.
    None,
    Handle,         // the reader of the handle of argument 2
    Reader,         // the reader named by argument 2
    UnlessLeaving,  // as Handle, unless argument 3 is "leave" (or absent)
};

// Where a call is made in real mode.
enum class Where : uint8_t {
    Own,      // on a PC/SC context of the context's own: at home, or its worker
    Any,      // on the context's worker if it has one, else the watch's thread
    Watched,  // answered by the service's watch of the readers
    Held,     // on the context's worker if it has one, else here
};

struct Method {
    Check (*check)(const RPCMessage& msg);  // the arguments after the context and handle
    bj::value (*run)(Client& c, ScardContext& ctx, const RPCMessage& msg);
    bool onHandle = false;  // argument 2 is a handle of the context
    Guard guard = Guard::None;
    bool waits = false;  // a transaction wait (or in mock mode a status change)
    Where where = Where::Own;
};

// A card call that would wait for a transaction that only a later request of
// this page can end: one of another handle of this connection, through any
// of its contexts, and where every call is made at once in turn (mock mode,
// the context at home) one through an alias too. The connection's other
// connections of the same page (its origin) are refused the same by the
// PC/SC layer (pcsc::Party), in PC/SC's words only.
Check waitsForItself(Client& c, const std::string& reader, uint32_t handle, uint32_t,
                     bool sideBySide) {
    const uint32_t other = c.contexts.shared->heldOn(reader, handle);
    std::string through = other ? fmt::format("handle {}", other) : std::string();
    const bool aliases = !sideBySide && !other;
    for (const std::string& alias :
         aliases ? c.table.inTransaction() : std::vector<std::string>()) {
        c.table.with(alias, [&](Reader& e) {
            if (e.inTransaction && e.DeviceName == reader)
                through = "alias " + logfmt::quote(alias);
        });
        if (!through.empty()) break;
    }
    if (through.empty()) return std::nullopt;
    return Refusal{SCARD_E_SHARING_VIOLATION,
                   fmt::format("Reader {} is in a transaction through {} of this connection, "
                               "which would wait for this call: end that one first",
                               logfmt::quote(reader), through)};
}

// The first step of a routed call, on the calling thread: its arguments
// and its context; a refusal leaves its answer in the route.
void choose(Client& c, const RPCMessage& msg, const Method& m, ContextRoute& route) {
    auto refuse = [&](const Refusal& r) { route.answer = refused(r); };
    uint32_t id = 0, handle = 0;
    Check bad = u32(msg, 0, "context", id);
    if (!bad && m.onHandle) bad = u32(msg, 1, "handle", handle);
    if (!bad && m.check) bad = m.check(msg);
    if (bad) return refuse(*bad);
    pcsc::Worker* worker = nullptr;
    std::shared_ptr<ScardContext> ctx = c.contexts.find(id, &worker);
    if (!ctx)
        return refuse(
            {SCARD_E_INVALID_HANDLE, fmt::format("No context {} on this connection", id)});
    std::string reader;
    if (m.onHandle) {
        auto h = ctx->shared->find(handle);
        if (!h || h->context != id)
            return refuse(
                {SCARD_E_INVALID_HANDLE, fmt::format("No handle {} on context {}", handle, id)});
        reader = h->reader;
        // The service ended its exclusive access: the page hears it once.
        if (!h->ended.empty())
            if (std::string why = ctx->shared->takeEnded(handle); !why.empty())
                return refuse({SCARD_W_RESET_CARD, std::move(why)});
    }
    if (m.guard == Guard::Reader) reader = std::string(msg.args()[1].get_string());
    bool guarded = m.guard != Guard::None;
    if (m.guard == Guard::UnlessLeaving) {
        const bj::value* d = arg(msg, 2);
        guarded = d && !(d->is_string() && d->get_string() == "leave");
    }
    const bool real = !c.settings.mock();
    // A context that is not at home makes its card calls on a worker of its
    // own, started for the first (a place in the budget).
    const bool own = real && m.where == Where::Own && !c.contexts.atHome(id);
    if (guarded)
        if (Check self = waitsForItself(c, reader, m.onHandle ? handle : 0, id, worker || own))
            return refuse(*self);
    if (real && m.where == Where::Watched) {
        // Answered by the service's watch, on no thread of the context's.
        std::vector<pcsc::ReaderState> states;
        int64_t timeout;
        readerStates(msg, 1, states);
        timeLimit(msg, 2, timeout);
        auto later = std::make_shared<LaterAnswer>();
        startStatusChange(
            ctx->waits.get(), std::move(states), timeout,
            [later, device = c.deviceID, id](long code, std::vector<pcsc::ReaderState> out) {
                CORVANE_DEBUG(
                    "[{}] SCardGetStatusChange on context {}: {}", device, id,
                    code == SCARD_S_SUCCESS ? std::string("done") : pcsc::Status{code}.codeText());
                later->give(statusAnswer(code, out));
            });
        route.context = std::move(ctx);
        route.later = std::move(later);
        return;
    }
    if (own && !worker) {
        worker = c.contexts.ownWorker(id, c.deviceID);
        if (!worker) return refuse({SCARD_E_SERVER_TOO_BUSY, "PC/SC context limit reached"});
    }
    const bool onItsWorker = worker != nullptr;
    if (real && m.where == Where::Any && !worker) worker = &statusWatchWorker();
    route.context = std::move(ctx);
    route.worker = worker;
    // Its worker goes once it holds no handle and no call is in flight.
    if (onItsWorker) {
        c.contexts.calling(id);
        route.after = [&c, id] { c.contexts.returned(id); };
    }
    if (m.waits) route.context->waits->begun();
}

void endOverdueOf(ScardContext& ctx, const std::string& deviceID, const Limits& limits);

// The second step, on the context's thread.
Result runOn(Client& c, ScardContext& ctx, const RPCMessage& msg, const Method& m) {
    // While the call waits in the service for another page's transaction,
    // the context's own transactions and exclusive access still end on time:
    // their end would otherwise wait for this call, which another page, as
    // stuck, may be keeping waiting.
    const Limits& l = c.settings.limits;
    auto due = [&] { return ctx.shared->dueOn(ctx.id, l.transactionIdle, l.transactionMax); };
    auto end = [&] { endOverdueOf(ctx, c.deviceID, l); };
    pcsc::WhileWaiting whileWaiting(due, end);
    bj::value answer = m.run(c, ctx, msg);
    if (m.waits) ctx.waits->ended();
    // At home, the connection's thread lets its PC/SC context go once
    // neither this context nor the connection's aliases hold a card: the
    // next call that needs it establishes it again.
    // Only there: a call of it made on the watch's thread touches none of
    // its handles.
    if (ctx.atHome && !ctx.simulated)
        if (const ContextRoute* r = ContextRoute::current(); r && !r->worker)
            if (ctx.handles.empty() && c.cardsOpen->load() == 0)
                if (pcsc::ThreadContext* t = pcsc::thisContext()) t->release();
    CORVANE_DEBUG("[{}] {} on context {}: {}", c.deviceID, MethodScope::current(), ctx.id,
                  answer.as_object().at("ok").as_bool()
                      ? std::string("done")
                      : std::string(answer.as_object().at("code").as_string()));
    return answer;
}

// Runs a method in its two steps where the backend routes it, or both at
// once without a route.
Result routed(Client& c, const RPCMessage& msg, const Method& m) {
    ContextRoute* r = ContextRoute::current();
    // With a route the function is entered twice: first to choose, then on the context's thread
    // with the step set to Run. The second time the arguments and the context are settled, and
    // only the work is left.
    if (r && r->step == ContextRoute::Step::Run) return runOn(c, *r->context, msg, m);
    ContextRoute here;
    ContextRoute& route = r ? *r : here;
    choose(c, msg, m, route);
    // With a route the outcome is left in it, a context to run on or the answer of a refusal, and
    // nullopt says to look there. Without one, a missing context means that choose() refused, and
    // its answer is returned directly.
    if (r || !route.context) return r ? std::nullopt : route.answer;
    Result answer = runOn(c, *route.context, msg, m);
    if (route.after) route.after();
    return answer;
}

// The handle of argument 2, which choose() found the context's.
ScardHandle* handleOf(ScardContext& ctx, const RPCMessage& msg) {
    // The number is dereferenced unchecked because choose() has already refused a message whose
    // argument 2 is not a valid one.
    auto it = ctx.handles.find(*rpc::u32Arg(msg, 1));
    return it == ctx.handles.end() ? nullptr : &it->second;
}

bj::value noHandle(ScardContext& ctx, const RPCMessage& msg) {
    return refused({SCARD_E_INVALID_HANDLE,
                    fmt::format("No handle {} on context {}", *rpc::u32Arg(msg, 1), ctx.id)});
}

// Runs op on the handle of argument 2.
template <class Op>
bj::value onHandle(ScardContext& ctx, const RPCMessage& msg, Op op) {
    // The handle can be missing here although choose() saw it: a disconnect or an overlapping call
    // queued earlier on the same thread may have removed it since. The client then gets the same
    // refusal as for an unknown handle.
    ScardHandle* h = handleOf(ctx, msg);
    return h ? op(*h, *rpc::u32Arg(msg, 1)) : noHandle(ctx, msg);
}

// ---- transactions held past their time -----------------------------------

// Ends the handle's transaction, with the card reset, if it is still past
// its time: on the context's thread.
void endOverdue(ScardContext& ctx, uint32_t handle, const std::string& deviceID,
                const Limits& limits) {
    auto it = ctx.handles.find(handle);
    // Exclusive access, with the same reasoning as a transaction: the handle
    // is made shared again, with the card reset, and told on its next call.
    if (const std::string why = ctx.shared->exclusiveOverdue(
            handle, Clock::now(), limits.transactionIdle, limits.transactionMax);
        !why.empty() && it != ctx.handles.end()) {
        // The handle is let go with the card reset and opened anew, shared,
        // in its place (under the same id, keeping its places in the bounds).
        pcsc::Card& card = it->second.card;
        const DWORD protocol =
            card.protocol() ? card.protocol() : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        std::shared_ptr<void> ticket = card.takeKept();
        card.disconnect(SCARD_RESET_CARD);
        ctx.shared->exclusiveEnded(handle, "Exclusive access " + why + "; the card was reset");
        logf("[{}] Exclusive access of handle {} of context {} {}; the card was reset", deviceID,
             handle, ctx.id, why);
        pcsc::Card fresh;
        pcsc::Status st;
        if (const pcsc::Context* pc = ctx.context(st))
            st = pc->connect(it->second.reader, SCARD_SHARE_SHARED, protocol, fresh);
        if (st.ok()) {
            fresh.keepWhileOpen(std::move(ticket));
            card = std::move(fresh);
        } else {
            ctx.handles.erase(it);  // another program took the card meanwhile
        }
        it = ctx.handles.find(handle);
    }
    const std::string why = ctx.shared->overdueReason(handle, Clock::now(), limits.transactionIdle,
                                                      limits.transactionMax);
    if (why.empty() || it == ctx.handles.end()) return;
    // Reset, so that what the transaction unlocked is locked again.
    it->second.card.endTransaction(SCARD_RESET_CARD);
    ctx.shared->ended(handle);
    logf("[{}] Transaction on handle {} of context {} {}; the card was reset", deviceID, handle,
         ctx.id, why);
}

// Every handle of the context whose transaction or exclusive access is past
// its time: on the context's thread.
void endOverdueOf(ScardContext& ctx, const std::string& deviceID, const Limits& limits) {
    std::vector<uint32_t> ids;
    for (const auto& [h, handle] : ctx.handles) ids.push_back(h);
    for (uint32_t h : ids) endOverdue(ctx, h, deviceID, limits);
}

// Runs while some transaction of the connection is open: it ends those past their time, sleeps
// until the next one is due and looks again. Taking the Client as a shared_ptr by value keeps it,
// and the limits referred to below, alive across the waits.
asio::awaitable<void> contextTransactionWatch(std::shared_ptr<Client> c) {
    ScardContexts& contexts = c->contexts;
    // Made by the first watch and kept in contexts, so later watches use the same timer.
    if (!contexts.transactionTimer)
        contexts.transactionTimer = std::make_unique<asio::steady_timer>(c->executor);
    const Limits& l = c->settings.limits;
    while (!contexts.closed()) {
        Clock::time_point next;
        for (const auto& [h, ctxId] :
             contexts.shared->overdue(Clock::now(), l.transactionIdle, l.transactionMax, next)) {
            const uint32_t handle = h, id = ctxId;  // clang 14 captures no bindings
            pcsc::Worker* w = nullptr;
            std::shared_ptr<ScardContext> ctx = contexts.find(id, &w);
            if (!ctx) continue;
            // Holds the context and copies of the device name and limits, because on a worker it
            // runs after this loop has moved on.
            auto end = [ctx, handle, device = c->deviceID, limits = l] {
                endOverdue(*ctx, handle, device, limits);
            };
            // PC/SC calls of a context belong on its own thread, so the work is posted to its
            // worker; a context without one is served right here.
            if (w)
                w->post(std::move(end));
            else
                end();
        }
        // No deadline left means that no transaction is open, so the watch ends instead of
        // sleeping forever. The next successful BeginTransaction asks for a new one.
        if (next == Clock::time_point::max()) break;
        contexts.transactionTimer->expires_at(next);
        auto [ec] =
            co_await contexts.transactionTimer->async_wait(asio::as_tuple(asio::use_awaitable));
        // as_tuple delivers a cancelled timer as an error code instead of an exception, and the
        // watch then leaves by its normal end, clearing the flag below.
        if (ec) break;
    }
    contexts.watchingTransactions = false;
}

// From the context's thread once a transaction has begun.
void watchContextTransactions(Client& c) {
    // Posted to the connection's executor because the flag and the timer are used there, while
    // this is called from the context's thread. The captured shared_ptr keeps the Client alive
    // until the function has run.
    asio::post(c.executor, [self = c.shared_from_this()] {
        ScardContexts& contexts = self->contexts;
        // One watch covers all contexts of the connection, so a second transaction starts none
        // while the first watch is running.
        if (contexts.watchingTransactions || contexts.closed()) return;
        contexts.watchingTransactions = true;
        spawnWatch(*self, contextTransactionWatch(self));
    });
}

// ---- the methods --------------------------------------------------------------

bj::value listReadersOn(Client&, ScardContext& ctx, const RPCMessage&) {
    std::vector<std::string> names;
    pcsc::Status st;
    const pcsc::Context* pc = ctx.context(st);
    if (pc) ctx.called(st = pc->listReaders(names));
    if (!st.ok()) return failed(st);
    bj::array out;
    for (auto& n : names) out.emplace_back(bj::string(n));
    bj::object o;
    o["readers"] = std::move(out);
    return ok(std::move(o));
}

Check statusChangeArgs(const RPCMessage& msg) {
    // The parsed values are thrown away; they only show that statusChangeOn() will be able to read
    // the same arguments.
    std::vector<pcsc::ReaderState> states;
    int64_t timeout;
    if (Check bad = readerStates(msg, 1, states)) return bad;
    return timeLimit(msg, 2, timeout);
}

// On the simulated readers (mock mode); in real mode the service's watch
// answers (choose).
bj::value statusChangeOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    std::vector<pcsc::ReaderState> states;
    int64_t timeout;
    readerStates(msg, 1, states);
    timeLimit(msg, 2, timeout);
    pcsc::Status st;
    if (const pcsc::Context* pc = ctx.context(st))
        ctx.called(st = pc->getStatusChange(states, timeout));
    return statusAnswer(st.code, states);
}

Check connectArgs(const RPCMessage& msg) {
    // Both the Guard::Reader branch of choose() and connectOn() read this argument as text without
    // testing it again.
    const bj::value* reader = arg(msg, 1);
    if (!reader || !reader->is_string()) return badArgument("Argument 2 (reader) must be a text");
    DWORD share, preferred;
    if (Check bad = word(msg, 2, "share", kShares, std::nullopt, share)) return bad;
    return protocols(msg, 3, preferred);
}

// The handle's place in the bounds: the connection's (with its aliases'
// handles), the context's and, in real mode, the reader's over every
// connection. Null, with why, when one is full.
struct HandleTicket {
    // Shared ownership, since the ticket travels with the card and its destructor still needs the
    // counters.
    std::shared_ptr<ContextsShared> shared;
    // Held only for its lifetime: letting go of it gives back the place on the reader. Stays null
    // in mock mode.
    std::shared_ptr<void> reader;
    // 0 until the connect has succeeded, so that a failed one gives back its reservation without
    // reporting a handle closed that was never opened.
    uint32_t id = 0;
    ~HandleTicket() {
        if (id) shared->closed(id);
        shared->reserved.fetch_sub(1);
    }
};

std::shared_ptr<HandleTicket> handleTicket(Client& c, ScardContext& ctx, const std::string& reader,
                                           Refusal& why) {
    const Limits& l = c.settings.limits;
    if (ctx.handles.size() >= kHandlesPerContext) {
        why = {SCARD_E_NO_MEMORY,
               fmt::format("Too many card handles: a context may hold {} at once",
                           kHandlesPerContext)};
        return nullptr;
    }
    auto t = std::make_shared<HandleTicket>();
    t->shared = ctx.shared;
    const std::size_t before = ctx.shared->reserved.fetch_add(1);
    if (before + c.cardsOpen->load() >= l.cardsPerConnection) {
        why = {SCARD_E_NO_MEMORY,
               fmt::format("Too many card connections: a connection may hold {} at once",
                           l.cardsPerConnection)};
        return nullptr;
    }
    if (!c.settings.mock()) {
        t->reader = readerHandleTicket(reader, l.cardsPerReader);
        if (!t->reader) {
            why = {SCARD_E_SERVER_TOO_BUSY,
                   fmt::format("Too many card connections on reader {}: {} are open already",
                               logfmt::quote(reader), l.cardsPerReader)};
            return nullptr;
        }
    }
    return t;
}

bj::value connectOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    const std::string reader(msg.args()[1].get_string());
    DWORD share, preferred;
    word(msg, 2, "share", kShares, std::nullopt, share);
    protocols(msg, 3, preferred);
    Refusal why;
    std::shared_ptr<HandleTicket> ticket = handleTicket(c, ctx, reader, why);
    if (!ticket) return refused(why);
    pcsc::Card card;
    pcsc::Status st;
    if (const pcsc::Context* pc = ctx.context(st))
        ctx.called(st = pc->connect(reader, share, preferred, card));
    if (!st.ok()) return failed(st);
    const uint32_t id = ctx.shared->nextHandle.fetch_add(1);
    ctx.shared->opened(id, ctx.id, reader, share == SCARD_SHARE_EXCLUSIVE);
    if (share == SCARD_SHARE_EXCLUSIVE) watchContextTransactions(c);
    ticket->id = id;
    card.keepWhileOpen(std::move(ticket));
    bj::object o;
    o["handle"] = id;
    if (auto p = protocolWord(card.protocol())) o["protocol"] = *p;
    ctx.handles.emplace(id, ScardHandle{reader, std::move(card)});
    return ok(std::move(o));
}

Check reconnectArgs(const RPCMessage& msg) {
    DWORD share, preferred, init;
    if (Check bad = word(msg, 2, "share", kShares, std::nullopt, share)) return bad;
    if (Check bad = protocols(msg, 3, preferred)) return bad;
    // share has to be given again, while a missing initialization leaves the card as it is.
    return word(msg, 4, "initialization", kDispositions, SCARD_LEAVE_CARD, init);
}

bj::value reconnectOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    DWORD share, preferred, init;
    word(msg, 2, "share", kShares, std::nullopt, share);
    protocols(msg, 3, preferred);
    word(msg, 4, "initialization", kDispositions, SCARD_LEAVE_CARD, init);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.reconnect(share, preferred, init);
        if (!st.ok()) return failed(st);
        ctx.shared->shared(id, share == SCARD_SHARE_EXCLUSIVE);
        if (share == SCARD_SHARE_EXCLUSIVE) watchContextTransactions(c);
        bj::object o;
        if (auto p = protocolWord(h.card.protocol())) o["protocol"] = *p;
        return ok(std::move(o));
    });
}

Check dispositionArg(const RPCMessage& msg) {
    DWORD d;
    return word(msg, 2, "disposition", kDispositions, SCARD_LEAVE_CARD, d);
}

bj::value disconnectOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    DWORD disposition;
    word(msg, 2, "disposition", kDispositions, SCARD_LEAVE_CARD, disposition);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.disconnect(disposition);
        // The handle's ticket has gone with it, unless PC/SC still holds it.
        if (!h.card.valid()) ctx.handles.erase(id);
        return st.ok() ? ok() : failed(st);
    });
}

Check transmitArgs(const RPCMessage& msg) {
    std::vector<uint8_t> data;
    DWORD protocol;
    if (Check bad = bytes(msg, 2, "command", true, data)) return bad;
    // pcsc-lite passes an empty command on to the reader's driver, where it
    // may never be answered.
    if (data.empty()) return badArgument("Argument 3 (command) must not be empty");
    // Tested before word(), which has no fallback here and would refuse a missing protocol.
    if (!arg(msg, 3)) return std::nullopt;
    return word(msg, 3, "protocol", kProtocols, std::nullopt, protocol);
}

bj::value transmitOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    // Kept per thread so that their storage is reused from one command to the next. bytes() clears
    // command, and the response is encoded into the answer before the function returns, so nothing
    // refers to them later.
    thread_local std::vector<uint8_t> command, response;
    DWORD protocol = 0;
    bytes(msg, 2, "command", true, command);
    // Without the argument protocol stays 0, which is none of the protocol values.
    if (arg(msg, 3)) word(msg, 3, "protocol", kProtocols, std::nullopt, protocol);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.transmit(protocol, command, response);
        // Noted before the status is looked at, so a failed command counts as use of the handle
        // too.
        ctx.shared->exchanged(id);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["data"] = codec::base64Encode(response);
        return ok(std::move(o));
    });
}

// Takes no arguments beyond context and handle. The state goes out as the number PC/SC gives, the
// protocol as a word if it has one, and the ATR as base64.
bj::value statusOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t) {
        std::string reader;
        uint32_t state = 0, protocol = 0;
        std::vector<uint8_t> atr;
        pcsc::Status st = h.card.status(reader, state, protocol, atr);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["reader"] = reader;
        o["state"] = state;
        if (auto p = protocolWord(protocol)) o["protocol"] = *p;
        o["atr"] = codec::base64Encode(atr);
        return ok(std::move(o));
    });
}

Check controlArgs(const RPCMessage& msg) {
    uint32_t code;
    std::vector<uint8_t> data;
    if (Check bad = u32(msg, 2, "code", code)) return bad;
    // The data may be left out; controlOn() then sends the code with an empty input.
    return bytes(msg, 3, "data", false, data);
}

bj::value controlOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    const uint32_t code = *rpc::u32Arg(msg, 2);
    std::vector<uint8_t> in, out;
    bytes(msg, 3, "data", false, in);
    // Whether a code is allowed depends on the card connection as well as on the settings, so it
    // is decided here on the context's thread and not in controlArgs().
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        // As Control: a code that reaches the driver's vendor functions answers
        // as a code the reader does not support.
        if (!controlCodeAllowed(c.settings, h.card, code))
            return refused(
                {SCARD_E_UNSUPPORTED_FEATURE,
                 fmt::format("Control code {0} (0x{0:08X}) is not allowed: the service allows the "
                             "feature query and the PIN-pad features the reader reports; "
                             "-allow-control {0} allows this one",
                             code)});
        pcsc::Status st = h.card.control(code, in, out);
        ctx.shared->exchanged(id);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["data"] = codec::base64Encode(out);
        return ok(std::move(o));
    });
}

Check attribArgs(const RPCMessage& msg) {
    uint32_t id;
    return u32(msg, 2, "attribute", id);
}

bj::value getAttribOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    // attribArgs() has accepted the number, and setAttribArgs() goes through attribArgs() as well,
    // so both attribute methods may dereference it.
    const uint32_t attr = *rpc::u32Arg(msg, 2);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t) {
        std::vector<uint8_t> out;
        pcsc::Status st = h.card.attribute(attr, out);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["data"] = codec::base64Encode(out);
        return ok(std::move(o));
    });
}

Check setAttribArgs(const RPCMessage& msg) {
    std::vector<uint8_t> data;
    if (Check bad = attribArgs(msg)) return bad;
    // Unlike the data of a control call, the value has to be present.
    return bytes(msg, 3, "value", true, data);
}

bj::value setAttribOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    const uint32_t attr = *rpc::u32Arg(msg, 2);
    std::vector<uint8_t> value;
    bytes(msg, 3, "value", true, value);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t) {
        pcsc::Status st = h.card.setAttribute(attr, value);
        return st.ok() ? ok() : failed(st);
    });
}

bj::value beginTransactionOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        // May block while someone else holds the reader. The cases in which it would wait for this
        // connection's own later request have been refused in choose().
        pcsc::Status st = h.card.beginTransaction();
        if (!st.ok()) return failed(st);
        // Recorded before the watch is asked for, so that the watch finds this transaction and its
        // deadline on its first round.
        ctx.shared->began(id);
        watchContextTransactions(c);
        return ok();
    });
}

bj::value endTransactionOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    DWORD disposition;
    word(msg, 2, "disposition", kDispositions, SCARD_LEAVE_CARD, disposition);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.endTransaction(disposition);
        // pcscd lets the transaction go whatever else it answers, even when
        // it cannot eject the card; a disposition it does not know is the
        // one answer that keeps it.
        if (st.code != SCARD_E_INVALID_VALUE) ctx.shared->ended(id);
        return st.ok() ? ok() : failed(st);
    });
}

bj::value releaseOn(Client&, ScardContext& ctx, const RPCMessage&) {
    // Answers ok without a status to look at: the context has already left the table by now, and
    // the client has no way to use it again.
    ctx.releaseAll();
    return ok();
}

constexpr Method kRelease{nullptr, releaseOn, false, Guard::None, false, Where::Held};
constexpr Method kListReaders{nullptr, listReadersOn, false, Guard::None, false, Where::Any};
// Its waits count in mock mode, where the simulated readers keep them.
constexpr Method kStatusChange{statusChangeArgs, statusChangeOn, false,
                               Guard::None,      true,           Where::Watched};
// There is no handle yet, so the guard goes by the reader's name.
constexpr Method kConnect{connectArgs, connectOn, false, Guard::Reader};
constexpr Method kReconnect{reconnectArgs, reconnectOn, true, Guard::Handle};
constexpr Method kDisconnect{dispositionArg, disconnectOn, true, Guard::UnlessLeaving};
constexpr Method kTransmit{transmitArgs, transmitOn, true, Guard::Handle};
constexpr Method kStatus{nullptr, statusOn, true, Guard::Handle};
constexpr Method kControl{controlArgs, controlOn, true};
constexpr Method kGetAttrib{attribArgs, getAttribOn, true};
constexpr Method kSetAttrib{setAttribArgs, setAttribOn, true};
// Waits as well as being guarded: it may have to wait for a transaction held elsewhere, and
// SCardCancel can end that.
constexpr Method kBeginTransaction{nullptr, beginTransactionOn, true, Guard::Handle, true};
constexpr Method kEndTransaction{dispositionArg, endTransactionOn, true};

}  // namespace

std::string_view responseName(long code) {
    return pcsc::statusName(code);
}

Result scardEstablishContext(Client& c, const RPCMessage&) {
    ContextRoute* r = ContextRoute::current();
    auto establish = [&c](ScardContext& ctx) -> Result {
        pcsc::Status st = ctx.establish();
        CORVANE_DEBUG("[{}] SCardEstablishContext on context {}: {}", c.deviceID, ctx.id,
                      st.ok() ? std::string("done") : st.codeText());
        if (!st.ok()) return failed(st);
        bj::object o;
        o["context"] = ctx.id;
        return ok(std::move(o));
    };
    if (r && r->step == ContextRoute::Step::Run) return establish(*r->context);
    ContextRoute here;
    ContextRoute& route = r ? *r : here;
    ScardContexts::Made made = c.contexts.make(c.settings.mock(), c.ownsContext, c.deviceID);
    if (!made.context) {
        route.answer = refused({made.refusal, made.reason});
        return r ? std::nullopt : route.answer;
    }
    route.context = made.context;
    route.worker = made.worker;
    // A context that could not be established is no context.
    route.after = [&c, ctx = made.context] {
        if (!ctx->established.load()) c.contexts.erase(ctx->id);
    };
    if (r) return std::nullopt;
    Result answer = establish(*route.context);
    route.after();
    return answer;
}

Result scardReleaseContext(Client& c, const RPCMessage& msg) {
    ContextRoute* r = ContextRoute::current();
    if (r && r->step == ContextRoute::Step::Run) return runOn(c, *r->context, msg, kRelease);
    ContextRoute here;
    ContextRoute& route = r ? *r : here;
    choose(c, msg, kRelease, route);
    if (!route.context) return r ? std::nullopt : route.answer;
    // Its waits end (cancelled), so that the release that follows them on
    // its thread runs. No later request finds it; the connection's end does
    // until the release has run, and its worker ends after that.
    route.context->waits->cancel();
    const uint32_t id = route.context->id;
    route.after = [&c, id, w = c.contexts.release(id)] { c.contexts.erase(id); };
    if (r) return std::nullopt;
    Result answer = runOn(c, *route.context, msg, kRelease);
    route.after();
    return answer;
}

// This and the other methods that call routed() differ only in their Method row; what is special
// about each is in its check and run functions.
Result scardListReaders(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kListReaders);
}

Result scardGetStatusChange(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kStatusChange);
}

// Does not go through routed(): queued on the context's thread it would stand behind the very wait
// it is meant to end. It is answered at once on the calling thread.
Result scardCancel(Client& c, const RPCMessage& msg) {
    uint32_t id = 0;
    if (Check bad = u32(msg, 0, "context", id)) return refused(*bad);
    std::shared_ptr<ScardContext> ctx = c.contexts.find(id);
    if (!ctx)
        return refused(
            {SCARD_E_INVALID_HANDLE, fmt::format("No context {} on this connection", id)});
    // SCardCancel is made on a background thread, never here.
    ctx->waits->cancel();
    // Answers ok whether or not a wait was in progress; a wait that is ended gives its own answer
    // to its own request.
    return ok();
}

Result scardConnect(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kConnect);
}

Result scardReconnect(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kReconnect);
}

Result scardDisconnect(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kDisconnect);
}

Result scardTransmit(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kTransmit);
}

Result scardStatus(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kStatus);
}

Result scardControl(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kControl);
}

Result scardGetAttrib(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kGetAttrib);
}

Result scardSetAttrib(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kSetAttrib);
}

Result scardBeginTransaction(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kBeginTransaction);
}

Result scardEndTransaction(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kEndTransaction);
}

}  // namespace corvane::readers
