#include "common/blocking_pool.h"

#include <chrono>
#include <thread>

namespace corvane {

BlockingPool& BlockingPool::instance() {
    static BlockingPool* pool = new BlockingPool;  // lives until the process ends
    return *pool;
}

void BlockingPool::post(std::function<void()> task) {
    std::unique_lock lock(m_);
    queue_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own.
    if (idle_ >= static_cast<int>(queue_.size())) {
        cv_.notify_one();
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
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
    }
}

}  // namespace corvane
