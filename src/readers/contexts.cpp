#include "readers/contexts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/background.h"
#include "common/log.h"
#include "readers/calls.h"
#include "readers/handle_count.h"
#include "readers/pcsc_threads.h"
#include "readers/status_waits.h"

namespace corvane::readers {

using Clock = std::chrono::steady_clock;

namespace {
thread_local ContextRoute* currentRoute = nullptr;
}  // namespace

ContextRoute* ContextRoute::current() {
    return currentRoute;
}

// Scopes nest: the route current before is put back at the end, so they must end in reverse order
// on the thread that made them.
ContextRoute::Scope::Scope(ContextRoute& r) : saved_(currentRoute) {
    currentRoute = &r;
}

ContextRoute::Scope::~Scope() {
    currentRoute = saved_;
}

// ---- waits --------------------------------------------------------------------

void ContextWaits::begun() {
    std::lock_guard lock(m_);
    ++begun_;
}

void ContextWaits::ended() {
    {
        std::lock_guard lock(m_);
        ++ended_;
    }
    cv_.notify_all();
}

bool ContextWaits::cancel() {
    const bool watched = cancelStatusChanges(this) > 0;
    uint64_t target;
    {
        std::lock_guard lock(m_);
        if (ended_ >= begun_) return watched;
        // One loop at a time is at work for these, however often a client asks.
        if (cancelling_ >= begun_) return true;
        target = cancelling_ = begun_;
    }
    // SCardCancel ends only a call that is already waiting.
    runInBackground([self = shared_from_this(), target] {
        std::unique_lock lock(self->m_);
        for (int i = 0; i < 50 && self->ended_ < target; ++i) {
            lock.unlock();
            pcsc::Context::cancel(self->handle.load());
            lock.lock();
            self->cv_.wait_for(lock, std::chrono::milliseconds(20),
                               [&] { return self->ended_ >= target; });
        }
    });
    return true;
}

// ---- handles and their transactions ------------------------------------------

void ContextsShared::opened(uint32_t handle, uint32_t context, const std::string& reader,
                            bool exclusive) {
    std::lock_guard lock(m_);
    Handle& h = handles_[handle];
    h.context = context;
    h.reader = reader;
    h.exclusive = exclusive;
    h.exclusiveSince = h.exclusiveExchange = Clock::now();
}

void ContextsShared::shared(uint32_t handle, bool exclusive) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    if (exclusive && !it->second.exclusive)
        it->second.exclusiveSince = it->second.exclusiveExchange = Clock::now();
    it->second.exclusive = exclusive;
}

std::string ContextsShared::takeEnded(uint32_t handle) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? std::string() : std::exchange(it->second.ended, {});
}

void ContextsShared::exclusiveEnded(uint32_t handle, std::string why) {
    std::lock_guard lock(m_);
    if (auto it = handles_.find(handle); it != handles_.end()) {
        it->second.exclusive = false;
        it->second.ended = std::move(why);
    }
}

void ContextsShared::closed(uint32_t handle) {
    std::lock_guard lock(m_);
    handles_.erase(handle);
}

std::optional<ContextsShared::Handle> ContextsShared::find(uint32_t handle) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
}

void ContextsShared::began(uint32_t handle) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    it->second.inTransaction = true;
    it->second.begun = it->second.lastExchange = Clock::now();
    it->second.ending = false;
}

void ContextsShared::exchanged(uint32_t handle) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    const auto now = Clock::now();
    if (it->second.inTransaction) it->second.lastExchange = now;
    if (it->second.exclusive) it->second.exclusiveExchange = now;
}

void ContextsShared::ended(uint32_t handle) {
    std::lock_guard lock(m_);
    if (auto it = handles_.find(handle); it != handles_.end()) {
        it->second.inTransaction = false;
        it->second.ending = false;
    }
}

std::size_t ContextsShared::handlesOf(uint32_t context) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(handles_.begin(), handles_.end(),
                      [&](const auto& e) { return e.second.context == context; }));
}

Clock::time_point ContextsShared::dueOn(uint32_t context, std::chrono::milliseconds idle,
                                        std::chrono::milliseconds max) {
    std::lock_guard lock(m_);
    auto due = Clock::time_point::max();
    for (const auto& [id, h] : handles_) {
        if (h.context != context) continue;
        if (h.inTransaction) due = std::min({due, h.lastExchange + idle, h.begun + max});
        if (h.exclusive) due = std::min({due, h.exclusiveExchange + idle, h.exclusiveSince + max});
    }
    return due;
}

uint32_t ContextsShared::heldOn(const std::string& reader, uint32_t except) {
    std::lock_guard lock(m_);
    for (const auto& [id, h] : handles_)
        if (id != except && h.inTransaction && h.reader == reader) return id;
    return 0;
}

std::vector<std::pair<uint32_t, uint32_t>> ContextsShared::overdue(Clock::time_point now,
                                                                   std::chrono::milliseconds idle,
                                                                   std::chrono::milliseconds max,
                                                                   Clock::time_point& next) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    next = Clock::time_point::max();
    std::lock_guard lock(m_);
    for (auto& [id, h] : handles_) {
        if (!h.inTransaction && !h.exclusive) continue;
        // One being ended is looked at again: its end finds it still in use.
        if (h.ending) {
            next = std::min(next, now + idle);
            continue;
        }
        auto due = Clock::time_point::max();
        if (h.inTransaction) due = std::min(h.lastExchange + idle, h.begun + max);
        if (h.exclusive) due = std::min({due, h.exclusiveExchange + idle, h.exclusiveSince + max});
        if (now < due) {
            next = std::min(next, due);
            continue;
        }
        h.ending = true;
        out.emplace_back(id, h.context);
    }
    return out;
}

std::string ContextsShared::exclusiveOverdue(uint32_t handle, Clock::time_point now,
                                             std::chrono::milliseconds idle,
                                             std::chrono::milliseconds max) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.exclusive) return {};
    Handle& h = it->second;
    h.ending = false;
    if (now >= h.exclusiveExchange + idle)
        return fmt::format("ended after {} ms without an exchange", idle.count());
    if (now >= h.exclusiveSince + max)
        return fmt::format("ended after {} ms, the longest it may last", max.count());
    return {};
}

// Asked again just before ending a transaction, as an exchange may have come in since overdue()
// picked it. An empty answer means leave it alone; ending is cleared either way, so overdue() can
// pick a spared one later.
std::string ContextsShared::overdueReason(uint32_t handle, Clock::time_point now,
                                          std::chrono::milliseconds idle,
                                          std::chrono::milliseconds max) {
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.inTransaction) return {};
    Handle& h = it->second;
    h.ending = false;
    if (now >= h.lastExchange + idle)
        return fmt::format("ended after {} ms without an exchange", idle.count());
    if (now >= h.begun + max)
        return fmt::format("ended after {} ms, the longest one may last", max.count());
    return {};
}

// ---- contexts ---------------------------------------------------------------

pcsc::Status ScardContext::establish() {
    pcsc::Status st;
    if (simulated) {
        st = pcsc::Context::establish(own);
        if (st.ok()) waits->handle.store(own.handle());
    } else if (pcsc::ThreadContext* t = pcsc::thisContext()) {
        // The thread's context may be one the PC/SC service has forgotten
        // (it was restarted): it is looked at, and made anew if so.
        if (const pcsc::Context* c = t->established(&st)) {
            std::vector<std::string> names;
            if (pcsc::serviceGone(c->listReaders(names).code)) t->lost();
        }
        t->established(&st);
    } else {
        st = pcsc::Status{static_cast<long>(SCARD_F_INTERNAL_ERROR)};
    }
    established.store(st.ok());
    return st;
}

const pcsc::Context* ScardContext::context(pcsc::Status& failure) {
    if (simulated) return &own;
    pcsc::ThreadContext* t = pcsc::thisContext();
    if (!t) {
        failure = pcsc::Status{static_cast<long>(SCARD_F_INTERNAL_ERROR)};
        return nullptr;
    }
    return t->established(&failure);
}

void ScardContext::called(const pcsc::Status& st) {
    if (simulated || !pcsc::serviceGone(st.code)) return;
    if (pcsc::ThreadContext* t = pcsc::thisContext()) t->lost();
}

void ScardContext::releaseAll() {
    // Each handle's ticket takes it out of the shared record as it goes.
    for (auto& [h, handle] : handles) {
        // Its transaction first: a disconnect waits for nothing it holds.
        if (auto rec = shared->find(h); rec && rec->inTransaction)
            handle.card.endTransaction(SCARD_LEAVE_CARD);
        handle.card.disconnect(SCARD_LEAVE_CARD);
    }
    handles.clear();
    waits->handle.store(0);
    // In real mode the PC/SC context is the thread's: it goes with the
    // thread, or once nothing holds it.
    own.release();
}

ScardContexts::ScardContexts() = default;
ScardContexts::~ScardContexts() {
    close();
}

ScardContexts::Made ScardContexts::make(bool mock, bool home, const std::string&) {
    Made out;
    if (closed_) {
        out.refusal = SCARD_E_INVALID_HANDLE;
        out.reason = "The connection has ended";
        return out;
    }
    if (entries_.size() >= kContextsPerConnection) {
        out.refusal = SCARD_E_NO_MEMORY;
        out.reason = fmt::format("Too many contexts: a connection may hold {} at once",
                                 kContextsPerConnection);
        return out;
    }
    Entry e;
    e.context = std::make_shared<ScardContext>();
    if (!mock) {
        // No PC/SC context yet: the watch establishes it, and answers its
        // status changes.
        e.context->watch = holdStatusWatch();
        if (!e.context->watch) {
            out.refusal = SCARD_E_NO_MEMORY;
            out.reason = "The service cannot watch the readers now";
            return out;
        }
        out.worker = &statusWatchWorker();
    }
    home = home && !mock && home_ == 0;
    e.context->id = nextContext_++;
    e.context->atHome = home;
    e.context->simulated = mock;
    e.context->shared = shared;
    if (home) home_ = e.context->id;
    out.context = e.context;
    entries_.emplace(e.context->id, std::move(e));
    return out;
}

std::shared_ptr<ScardContext> ScardContexts::find(uint32_t id, pcsc::Worker** worker) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.released) return nullptr;
    if (worker) *worker = it->second.worker.get();
    return it->second.context;
}

pcsc::Worker* ScardContexts::ownWorker(uint32_t id, const std::string& deviceID) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.released) return nullptr;
    Entry& e = it->second;
    if (!e.worker) {
        e.worker = pcsc::Worker::start();
        if (!e.worker) logContextLimit(deviceID);
    }
    return e.worker.get();
}

void ScardContexts::calling(uint32_t id) {
    if (auto it = entries_.find(id); it != entries_.end()) ++it->second.calls;
}

void ScardContexts::returned(uint32_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    --e.calls;
    // Its PC/SC context goes with its worker's thread, which ends once this
    // has gone and its queue is done.
    if (e.calls == 0 && e.worker && !e.released && shared->handlesOf(id) == 0) e.worker.reset();
}

std::shared_ptr<pcsc::Worker> ScardContexts::release(uint32_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    it->second.released = true;
    if (id == home_) home_ = 0;
    return it->second.worker;
}

void ScardContexts::erase(uint32_t id) {
    entries_.erase(id);
}

void ScardContexts::close() {
    if (closed_) return;
    closed_ = true;
    if (transactionTimer) transactionTimer->cancel();
    for (auto& [id, e] : entries_) {
        e.context->waits->cancel();
        if (!e.worker) {
            // At home, or holding no handle: nothing of it is on another
            // thread.
            e.context->releaseAll();
            continue;
        }
        // A call waiting for a transaction of the service gives up.
        e.worker->cancel();
        e.worker->post([ctx = e.context] { ctx->releaseAll(); });
        // It ends once that has run; one stuck in a call is written off.
        e.worker.reset();
    }
    entries_.clear();
    home_ = 0;
}

// ---- card handles by reader -------------------------------------------------

std::shared_ptr<void> readerHandleTicket(const std::string& reader, std::size_t bound) {
    // One count for the whole process, so the bound on a reader covers the handles of all
    // connections together.
    static ReaderHandleCount contextHandles;
    return contextHandles.take(reader, bound);
}

}  // namespace corvane::readers
