#include "connection/own_thread.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/log.h"

namespace corvane::connection {

namespace {

std::mutex mu;
std::condition_variable ended;
std::set<OwnThread*> looping;  // whose io_context runs; guarded by mu
std::size_t alive = 0;         // started and not yet ended; guarded by mu
thread_local std::weak_ptr<OwnThread> self;

}  // namespace

std::weak_ptr<OwnThread> OwnThread::current() {
    return self;
}

bool OwnThread::abandon() {
    std::lock_guard lock(slotMu_);
    return slot_ && slot_->abandon();
}

bool LoopGate::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_);
        if (!shut_) {
            boost::asio::post(ex_, std::move(fn));
            return true;
        }
    }
    return false;
}

void LoopGate::shut() {
    std::lock_guard lock(m_);
    shut_ = true;
}

OwnThread::OwnThread(pcsc::BudgetSlot slot)
    : ioc_(std::make_unique<boost::asio::io_context>(1)),
      gate_(std::make_shared<LoopGate>(ioc_->get_executor())),
      slot_(std::move(slot)) {}

std::shared_ptr<OwnThread> OwnThread::start(pcsc::BudgetSlot slot,
                                            std::function<void(boost::asio::io_context&)> first) {
    auto t = std::make_shared<OwnThread>(std::move(slot));
    // Queued before the thread starts, because io_context::run() returns at once when it has no
    // work.
    boost::asio::post(*t->ioc_, [t, first = std::move(first)] { first(*t->ioc_); });
    {
        std::lock_guard lock(mu);
        looping.insert(t.get());
        ++alive;
    }
    try {
        std::thread([t] {
            self = t;
            t->run();
            self.reset();
        }).detach();
    } catch (const std::system_error& e) {
        logf("Cannot start a connection's thread: {}", e.what());
        std::lock_guard lock(mu);
        looping.erase(t.get());
        --alive;
        return nullptr;
    }
    return t;
}

// A handler that throws ends only what it was doing: the loop goes on.
void OwnThread::run() {
    {
        pcsc::ThreadContext::Current mine(context_);
        for (;;) {
            try {
                ioc_->run();
                break;
            } catch (const std::exception& e) {
                logf("An I/O handler failed: {}", e.what());
            }
        }
        {
            std::lock_guard lock(mu);
            looping.erase(this);
        }
        gate_->shut();
        ioc_.reset();
        context_.release();
    }
    {
        std::lock_guard lock(slotMu_);
        slot_.reset();
    }
    std::lock_guard lock(mu);
    --alive;
    ended.notify_all();
}

void OwnThread::stopAll() {
    std::unique_lock lock(mu);
    for (OwnThread* t : looping) t->ioc_->stop();
    // The wait lets go of mu, which each thread needs to lower alive. Called from a connection's
    // own thread, it would wait for itself.
    ended.wait(lock, [] { return alive == 0; });
}

std::size_t OwnThread::running() {
    std::lock_guard lock(mu);
    return alive;
}

}  // namespace corvane::connection
