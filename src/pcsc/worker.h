#pragma once
// A PC/SC worker: one thread that owns one PC/SC context and makes every call
// on it (and on the cards opened through it) in the order they were posted,
// as pcsc-lite wants. The thread sleeps on a condition variable while its
// queue is empty. The service holds at most its context budget of contexts
// at once; a worker counts as one from start() until its thread has released
// the context and ended.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "pcsc/pcsc.h"

namespace corvane::pcsc {

// How many contexts the service holds, against the budget.
int contextsInUse();
// The service sets the budget from its settings before its first worker.
void setContextBudget(int n);

// The thread of a worker, as the tasks running on it see it.
class WorkerThread {
public:
    // Makes fn's call on the thread's context, establishing the context first
    // if need be. A call that finds the PC/SC service gone or the context
    // unknown (the service was restarted) is made once more on a context
    // established anew. establishFailure, when given, receives the failure to
    // establish.
    template <class F>
    Status call(F&& fn, Status* establishFailure = nullptr);
    // The same without the second try: a call that finds the service gone
    // fails, and the next call establishes a new context. For a caller that
    // must see the PC/SC service go (the reader monitor).
    template <class F>
    Status callOnce(F&& fn);
    // The worker was cancelled: a wait should end.
    bool cancelled() const { return cancelled_.load(); }

private:
    friend class Worker;
    Status ensureContext();
    void run();
    void cancelCall();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<SCARDCONTEXT> handle_{0};  // for cancel() from other threads
    Context ctx_;                          // touched by the thread only
};

// The worker whose thread runs the calling task; nullptr on any other thread.
WorkerThread* thisWorker();

class Worker {
public:
    // A worker and its thread, or nullptr when every context is in use.
    static std::unique_ptr<Worker> start();
    // What is queued still runs, then the context is released and the thread
    // ends. Never waits for the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs fn on the worker's thread after everything posted before it.
    void post(std::function<void()> fn);

    // Ends a status-change call in flight on the context, and tells the task
    // in hand (cancelled()) to stop. From any thread; the cancel call itself is
    // made on the background threads, never on the caller's.
    void cancel();

private:
    explicit Worker(std::shared_ptr<WorkerThread> t) : thread_(std::move(t)) {}
    std::shared_ptr<WorkerThread> thread_;
};

template <class F>
Status WorkerThread::call(F&& fn, Status* establishFailure) {
    if (Status est = ensureContext(); !est.ok()) {
        if (establishFailure) *establishFailure = est;
        return est;
    }
    Status st = fn(ctx_);
    if (!serviceGone(st.code)) return st;
    handle_.store(0);
    ctx_.release();
    if (!ensureContext().ok()) return st;
    return fn(ctx_);
}

template <class F>
Status WorkerThread::callOnce(F&& fn) {
    if (Status est = ensureContext(); !est.ok()) return est;
    Status st = fn(ctx_);
    if (serviceGone(st.code)) {
        handle_.store(0);
        ctx_.release();
    }
    return st;
}

}  // namespace corvane::pcsc
