// The end of the transactions and exclusive access that the SCard methods'
// contexts hold past their time: each on its context's thread, watched from
// the connection's I/O thread.
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "readers/pcsc_threads.h"
#include "readers/scard_methods.h"

namespace corvane::readers::scard {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

// Every handle of the context whose transaction or exclusive access is past
// its time: on the context's thread.
void endOverdueOf(ScardContext& ctx, const std::string& deviceID, const Limits& limits) {
    std::vector<uint32_t> ids;
    for (const auto& [h, handle] : ctx.handles) ids.push_back(h);
    for (uint32_t h : ids) endOverdue(ctx, h, deviceID, limits);
}

namespace {

asio::awaitable<void> contextTransactionWatch(std::shared_ptr<Client> c) {
    ScardContexts& contexts = c->contexts;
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
            auto end = [ctx, handle, device = c->deviceID, limits = l] {
                endOverdue(*ctx, handle, device, limits);
            };
            if (w)
                w->post(std::move(end));
            else
                end();
        }
        if (next == Clock::time_point::max()) break;
        contexts.transactionTimer->expires_at(next);
        auto [ec] =
            co_await contexts.transactionTimer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    contexts.watchingTransactions = false;
}

}  // namespace

// From the context's thread once a transaction has begun.
void watchContextTransactions(Client& c) {
    asio::post(c.executor, [self = c.shared_from_this()] {
        ScardContexts& contexts = self->contexts;
        if (contexts.watchingTransactions || contexts.closed()) return;
        contexts.watchingTransactions = true;
        spawnWatch(*self, contextTransactionWatch(self));
    });
}

}  // namespace corvane::readers::scard
