// The routing of the SCard methods, and those that make or end a context.
// Each routed method is a check of its arguments, made where the call is
// routed (the I/O thread), and its PC/SC work, made on its context's thread;
// see routed(). Their answers and argument checks are in scard_wire.cpp, each
// routed method's work, row and entry point in scard_methods.cpp, the end of
// what is held past its time in scard_overdue.cpp.
#include "readers/scard.h"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/logfmt.h"
#include "pcsc/pcsc.h"
#include "pcsc/statuses.h"
#include "readers/calls.h"
#include "readers/client.h"
#include "readers/contexts.h"
#include "readers/failure.h"
#include "readers/hold.h"
#include "readers/pcsc_threads.h"
#include "readers/scard_methods.h"
#include "readers/status_waits.h"

namespace corvane::readers {

Result scardTooManyCalls(std::size_t bound) {
    return scard::refused(
        {SCARD_E_NO_MEMORY, fmt::format("Too many calls on the contexts of this connection: it may "
                                        "have {} running or waiting at once",
                                        bound)});
}

namespace scard {
namespace {

bj::value releaseOn(Client&, ScardContext& ctx, const RPCMessage&) {
    ctx.releaseAll();
    return ok();
}

constexpr Method kRelease{nullptr, releaseOn, false, Guard::None, false, Where::Held};

// A card call that would wait for a transaction that only a later request of
// this page can end: one of another handle of this connection, through any
// of its contexts, and where every call is made at once in turn (mock mode,
// the context at home) one through an alias too. The connection's other
// connections of the same page (its origin) are refused the same by the
// PC/SC layer (pcsc::Party), in PC/SC's words only.
Check waitsForItself(Client& c, const std::string& reader, uint32_t handle, uint32_t,
                     bool sideBySide) {
    const OwnTransaction own = ownTransactionOn(c, reader, {}, handle, !sideBySide);
    std::string through;
    if (own.handle)
        through = fmt::format("handle {}", own.handle);
    else if (!own.alias.empty())
        through = "alias " + logfmt::quote(own.alias);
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

}  // namespace

// Runs a method in its two steps where the backend routes it, or both at
// once without a route.
Result routed(Client& c, const RPCMessage& msg, const Method& m) {
    ContextRoute* r = ContextRoute::current();
    if (r && r->step == ContextRoute::Step::Run) return runOn(c, *r->context, msg, m);
    ContextRoute here;
    ContextRoute& route = r ? *r : here;
    choose(c, msg, m, route);
    if (r || !route.context) return r ? std::nullopt : route.answer;
    Result answer = runOn(c, *route.context, msg, m);
    if (route.after) route.after();
    return answer;
}

}  // namespace scard

using namespace scard;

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

Result scardCancel(Client& c, const RPCMessage& msg) {
    uint32_t id = 0;
    if (Check bad = u32(msg, 0, "context", id)) return refused(*bad);
    std::shared_ptr<ScardContext> ctx = c.contexts.find(id);
    if (!ctx)
        return refused(
            {SCARD_E_INVALID_HANDLE, fmt::format("No context {} on this connection", id)});
    // SCardCancel is made on a background thread, never here.
    ctx->waits->cancel();
    return ok();
}

}  // namespace corvane::readers
