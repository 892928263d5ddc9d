#include "common/blocking_pool.h"

#include <sched.h>

#include <thread>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Until when this I/O thread polls rather than sleeps.
thread_local Clock::time_point hotUntil;

}  // namespace

void expectBlockingResult() { hotUntil = Clock::now() + kHotWindow; }

void runIoThread(boost::asio::io_context& ioc) {
    while (!ioc.stopped()) {
        if (Clock::now() < hotUntil) {
            if (ioc.poll() == 0) sched_yield();
        } else {
            ioc.run_one();
        }
    }
}

BlockingPool& BlockingPool::instance() {
    static BlockingPool* pool = new BlockingPool;  // lives until the process ends
    return *pool;
}

void BlockingPool::post(std::function<void()> task) {
    std::unique_lock lock(m_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // Every queued task needs an idle thread of its own; a spinning one
    // finds it without being woken.
    const int queued = static_cast<int>(queue_.size());
    if (idle_ >= queued) {
        if (spinning_ < queued) cv_.notify_one();
        return;
    }
    lock.unlock();
    std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
    std::unique_lock lock(m_);
    for (;;) {
        while (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
        ++idle_;
        ++spinning_;
        lock.unlock();
        const auto until = Clock::now() + kHotWindow;
        while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) sched_yield();
        lock.lock();
        --spinning_;
        bool woke =
            cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
    }
}

}  // namespace corvane
