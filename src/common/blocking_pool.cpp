#include "common/blocking_pool.h"

#include <sched.h>

#include <thread>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Until when this I/O thread polls rather than sleeps.
thread_local Clock::time_point hotUntil;
thread_local boost::asio::io_context* ownLoop = nullptr;
thread_local bool polling = false;

// Runs as a handler of the thread's own loop: io_context::poll() may be called
// from inside a handler, so run() never returns and the thread keeps its
// recycled handler memory (each run_one() call starts with none).
void pollUntilCold(boost::asio::io_context& ioc) {
    while (Clock::now() < hotUntil && !ioc.stopped())
        if (ioc.poll() == 0) sched_yield();
    polling = false;
}

}  // namespace

void expectBlockingResult() {
    hotUntil = Clock::now() + kHotWindow;
    if (!ownLoop || polling) return;
    polling = true;
    boost::asio::post(*ownLoop, [ioc = ownLoop] { pollUntilCold(*ioc); });
}

void runIoThread(boost::asio::io_context& ioc) {
    ownLoop = &ioc;
    ioc.run();
    ownLoop = nullptr;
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
