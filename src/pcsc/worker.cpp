#include "pcsc/worker.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/background.h"
#include "common/log.h"

namespace corvane::pcsc {

namespace {
std::atomic<int> inUse{0};
std::atomic<int> ownInUse{0};  // of inUse, the service's own
std::atomic<int> budget{64};
std::atomic<int> abandoned{0};
std::atomic<int> abandonable{32};
thread_local ThreadContext* current = nullptr;
}  // namespace

int contextsInUse() {
    return inUse.load();
}

int budgetInUse() {
    return inUse.load() - ownInUse.load();
}

int contextsAbandoned() {
    return abandoned.load();
}

void setContextBudget(int n) {
    budget.store(n);
    abandonable.store(std::max(4, n / 2));
}

std::optional<BudgetSlot> BudgetSlot::take() {
    // The service's own are counted in inUse but are none of the budget's.
    int n = inUse.load();
    while (n - ownInUse.load() < budget.load())
        if (inUse.compare_exchange_weak(n, n + 1)) return BudgetSlot();
    return std::nullopt;
}

BudgetSlot BudgetSlot::own() {
    ownInUse.fetch_add(1);
    inUse.fetch_add(1);
    BudgetSlot s;
    s.state_ = State::Own;
    return s;
}

BudgetSlot::~BudgetSlot() {
    if (state_ == State::Held) inUse.fetch_sub(1);
    if (state_ == State::Own) {
        inUse.fetch_sub(1);
        ownInUse.fetch_sub(1);
    }
    if (state_ == State::Abandoned) abandoned.fetch_sub(1);
}

bool BudgetSlot::abandon() {
    // The service's own threads are never written off: they end with it.
    if (state_ != State::Held) return state_ == State::Abandoned;
    int n = abandoned.load();
    do {
        if (n >= abandonable.load()) return false;
    } while (!abandoned.compare_exchange_weak(n, n + 1));
    state_ = State::Abandoned;
    inUse.fetch_sub(1);
    return true;
}

ThreadContext* thisContext() {
    return current;
}

ThreadContext::Current::Current(ThreadContext& ctx) : saved_(current) {
    current = &ctx;
}

ThreadContext::Current::~Current() {
    current = saved_;
}

Status ThreadContext::ensureContext() {
    if (ctx_.valid()) return {};
    Status st = Context::establish(ctx_);
    if (st.ok()) handle_.store(ctx_.handle());
    return st;
}

void ThreadContext::forget() {
    handle_.store(0);
    ctx_.release();
}

void ThreadContext::release() {
    forget();
}

const Context* ThreadContext::established(Status* failure) {
    Status st = ensureContext();
    if (failure) *failure = st;
    return st.ok() ? &ctx_ : nullptr;
}

std::unique_ptr<Worker> Worker::start() {
    auto slot = BudgetSlot::take();
    if (!slot) return nullptr;
    return launch(std::move(*slot));
}

std::unique_ptr<Worker> Worker::startOwn() {
    return launch(BudgetSlot::own());
}

std::unique_ptr<Worker> Worker::launch(BudgetSlot slot) {
    auto t = std::make_shared<WorkerThread>();
    t->slot_.emplace(std::move(slot));
    try {
        std::thread([t] { t->run(); }).detach();
    } catch (const std::system_error& e) {
        logf("Cannot start a PC/SC thread: {}", e.what());
        return nullptr;
    }
    return std::unique_ptr<Worker>(new Worker(std::move(t)));
}

Worker::~Worker() {
    {
        std::lock_guard lock(thread_->m_);
        thread_->stopping_ = true;
        // A call that has not returned (behind another program's
        // transaction, say) keeps the thread; its place in the budget need
        // not wait for it.
        if (thread_->busy_ && thread_->slot_) thread_->slot_->abandon();
    }
    thread_->cv_.notify_all();
}

void Worker::post(std::function<void()> fn) {
    {
        std::lock_guard lock(thread_->m_);
        thread_->queue_.push_back(std::move(fn));
    }
    // Outside the lock: the thread woken does not find it still held.
    thread_->cv_.notify_all();
}

uint64_t Worker::postAt(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    uint64_t id;
    {
        std::lock_guard lock(thread_->m_);
        id = thread_->nextTimed_++;
        thread_->timed_.emplace(std::pair{when, id}, std::move(fn));
    }
    thread_->cv_.notify_all();
    return id;
}

void Worker::cancelAt(std::chrono::steady_clock::time_point when, uint64_t id) {
    std::lock_guard lock(thread_->m_);
    thread_->timed_.erase(std::pair{when, id});
}

void WorkerThread::run() {
    using Clock = std::chrono::steady_clock;
    ThreadContext::Current mine(context_);
    std::unique_lock lock(m_);
    for (;;) {
        // Asleep until a task is queued or the first timed one is due.
        const auto due = [this] {
            return !timed_.empty() && timed_.begin()->first.first <= Clock::now();
        };
        if (!stopping_ && queue_.empty() && !due()) {
            // Woken by any change, the first timed one looked at again: one
            // posted meanwhile may be due sooner, and the one waited for may
            // have been dropped (so its time is copied, not referred to).
            if (timed_.empty()) {
                cv_.wait(lock);
            } else {
                const Clock::time_point first = timed_.begin()->first.first;
                cv_.wait_until(lock, first);
            }
            continue;
        }
        std::function<void()> fn;
        if (!queue_.empty()) {
            fn = std::move(queue_.front());
            queue_.pop_front();
        } else if (stopping_) {
            break;
        } else if (due()) {
            fn = std::move(timed_.begin()->second);
            timed_.erase(timed_.begin());
        } else {
            continue;
        }
        busy_ = true;
        lock.unlock();
        try {
            fn();
        } catch (const std::exception& e) {
            logf("A PC/SC task failed: {}", e.what());
        }
        fn = nullptr;
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
    lock.unlock();
    context_.release();
    lock.lock();
    slot_.reset();
}

void Worker::cancel() {
    if (thread_->context_.cancelled_.exchange(true)) return;
    wakeTransactionWaiters();
    runInBackground([t = thread_] { t->cancelCall(); });
}

// SCardCancel ends only a call that is already waiting: one that starts just
// after it would wait on. So the cancel is repeated until the task in hand
// has ended, waiting on a condition variable in between.
void WorkerThread::cancelCall() {
    std::unique_lock lock(m_);
    for (int i = 0; i < 50 && busy_; ++i) {
        lock.unlock();
        Context::cancel(context_.handle_.load());
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !busy_; });
    }
}

}  // namespace corvane::pcsc
