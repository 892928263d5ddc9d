#pragma once
// PC/SC contexts and the threads that own them, as pcsc-lite wants: one
// thread makes every call on a context (and on the cards opened through it),
// in order. Two kinds of thread own one: a Worker, a thread of its own with a
// queue that sleeps on a condition variable while the queue is empty, and a
// thread that serves a connection and makes its calls in between (see
// connection::OwnThread). The service holds at most its context budget of
// them at once; each counts from its start until it has released its context
// and ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "pcsc/pcsc.h"

namespace corvane::pcsc {

// How many contexts the service's threads hold, its own watch's among them.
int contextsInUse();
// How many of them count against the budget: all but the watch's.
int budgetInUse();
// How many threads were given up in a PC/SC call that had not returned.
int contextsAbandoned();
// Every context the service's threads hold, written off or not.
inline int contextsHeld() {
    return contextsInUse() + contextsAbandoned();
}
// The service sets the budget from its settings before its first context;
// half of it (at least 4) may be written off at once: as many calls as one
// reader's card handles can have stuck.
void setContextBudget(int n);

// A place in the context budget, given back when it goes.
class BudgetSlot {
public:
    // A place, or nullopt when every one is in use.
    static std::optional<BudgetSlot> take();
    // A context of the service's own (its watch of the readers), counted
    // among those held but outside the budget: a fixed few, whatever clients
    // do.
    static BudgetSlot own();
    BudgetSlot(BudgetSlot&& o) noexcept : state_(o.state_) { o.state_ = State::Gone; }
    BudgetSlot& operator=(BudgetSlot&&) = delete;
    BudgetSlot(const BudgetSlot&) = delete;
    ~BudgetSlot();

    // The thread holding the place is stuck in a call for a connection that
    // has gone: the place goes back to the budget now, and the thread counts
    // among the abandoned until it ends. False when as many are abandoned as
    // may be (the place stays taken). The owner serialises this with the
    // slot's end.
    bool abandon();

private:
    enum class State : uint8_t { Held, Abandoned, Gone, Own };
    BudgetSlot() = default;
    State state_ = State::Held;
};

// The PC/SC context of one thread and the calls made on it. Everything but
// cancel() runs on the thread that owns it.
class ThreadContext {
public:
    // Makes fn's call on the context, establishing it first if need be. A
    // call that finds the PC/SC service gone or the context unknown (the
    // service was restarted) is made once more on a context established
    // anew. establishFailure, when given, receives the failure to establish.
    template <class F>
    Status call(F&& fn, Status* establishFailure = nullptr);
    // The same without the second try: a call that finds the service gone
    // fails, and the next call establishes a new context. For a caller that
    // must see the PC/SC service go (the reader monitor).
    template <class F>
    Status callOnce(F&& fn);
    // The owner was asked to stop: a wait should end.
    bool cancelled() const { return cancelled_.load(); }
    // Asks it to stop (from any thread): a call waiting for a transaction of
    // the service's own ends.
    void cancel() {
        cancelled_.store(true);
        wakeTransactionWaiters();
    }
    // The owning thread is running a request's calls: it does not serve
    // anything else until they return. Read from any thread.
    bool busy() const { return busy_.load(std::memory_order_acquire); }
    // Runs fn, from another thread, while the owning thread is inside a
    // request's calls: they do not end before fn has returned. False (fn not
    // run) when the thread is not busy.
    template <class F>
    bool whileBusy(F&& fn) {
        std::lock_guard lock(busyMu_);
        if (!busy_.load(std::memory_order_acquire)) return false;
        fn();
        return true;
    }
    // Marks the thread's context (if it owns one) busy while it lives.
    class Busy {
    public:
        explicit Busy(ThreadContext* ctx) : ctx_(ctx) {
            if (ctx_) ctx_->busy_.store(true, std::memory_order_release);
        }
        ~Busy() {
            if (!ctx_) return;
            std::lock_guard lock(ctx_->busyMu_);
            ctx_->busy_.store(false, std::memory_order_release);
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        ThreadContext* ctx_;
    };
    // Releases the context (at the end of the owning thread).
    void release();
    // The context, established first if need be; null, with the failure,
    // when none can be had. On the owning thread, for calls made on it
    // directly (the SCard methods' context at home).
    const Context* established(Status* failure = nullptr);
    // A call on it found the PC/SC service gone or restarted: the next use
    // establishes a new one.
    void lost() { forget(); }
    SCARDCONTEXT handle() const { return handle_.load(); }

    // While it lives, thisContext() on the calling thread is ctx.
    class Current {
    public:
        explicit Current(ThreadContext& ctx);
        ~Current();
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;

    private:
        ThreadContext* saved_;
    };

private:
    friend class Worker;
    friend class WorkerThread;
    Status ensureContext();
    void forget();

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> busy_{false};
    std::mutex busyMu_;                    // held by whileBusy, and by the end of a busy spell
    std::atomic<SCARDCONTEXT> handle_{0};  // for cancelling from other threads
    Context ctx_;                          // touched by the owning thread only
};

// The context of the calling thread; nullptr on a thread that owns none.
ThreadContext* thisContext();

// The thread of a worker.
class WorkerThread {
private:
    friend class Worker;
    void run();
    void cancelCall();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    // Tasks for later, by when and id.
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
        timed_;
    uint64_t nextTimed_ = 1;
    bool stopping_ = false;
    bool busy_ = false;
    ThreadContext context_;
    std::optional<BudgetSlot> slot_;
};

class Worker {
public:
    // A worker and its thread, or nullptr when every context is in use.
    static std::unique_ptr<Worker> start();
    // A worker of the service's own, outside the budget (BudgetSlot::own);
    // nullptr only when no thread can be started.
    static std::unique_ptr<Worker> startOwn();
    // What is queued still runs, then the context is released and the thread
    // ends. Never waits for the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs fn on the worker's thread after everything posted before it.
    void post(std::function<void()> fn);
    // Runs fn on the worker's thread once when has come and it is free: its
    // id, for cancelAt. What is still waiting for its time when the worker
    // goes is dropped.
    uint64_t postAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);
    // Drops the task postAt queued for when under id, unless it has begun.
    void cancelAt(std::chrono::steady_clock::time_point when, uint64_t id);

    // Ends a status-change call in flight on the context, and tells the task
    // in hand (cancelled()) to stop. From any thread; the cancel call itself is
    // made on the background threads, never on the caller's.
    void cancel();

private:
    explicit Worker(std::shared_ptr<WorkerThread> t) : thread_(std::move(t)) {}
    static std::unique_ptr<Worker> launch(BudgetSlot slot);
    std::shared_ptr<WorkerThread> thread_;
};

template <class F>
Status ThreadContext::call(F&& fn, Status* establishFailure) {
    if (Status est = ensureContext(); !est.ok()) {
        if (establishFailure) *establishFailure = est;
        return est;
    }
    Status st = fn(ctx_);
    if (!serviceGone(st.code)) return st;
    forget();
    if (!ensureContext().ok()) return st;
    return fn(ctx_);
}

template <class F>
Status ThreadContext::callOnce(F&& fn) {
    if (Status est = ensureContext(); !est.ok()) return est;
    Status st = fn(ctx_);
    if (serviceGone(st.code)) forget();
    return st;
}

}  // namespace corvane::pcsc
