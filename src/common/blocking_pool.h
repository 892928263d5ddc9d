#pragma once
// Threads for work that may block (PC/SC calls), kept off the I/O threads. A
// task never waits for a free thread: when none is idle a new one starts, so
// a wait without a time limit cannot hold up anyone else's work. Idle threads
// end after a while.
//
// Each hand-off is a thread wake-up, and on these machines a wake-up costs tens
// of microseconds, paid twice an APDU. So both sides stay awake for a moment
// (kHotWindow): a pool thread that finished a task looks for the next one
// before it sleeps, and an I/O thread that handed work over polls its events,
// serving every other connection meanwhile, until the result is back. While
// a client exchanges APDUs nobody sleeps between them; an idle service
// spins not at all. Spinning threads yield, so that a thread woken on their
// processor is not left waiting for the end of their time slice.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

class BlockingPool {
public:
    void post(std::function<void()> task);
    static BlockingPool& instance();

private:
    void worker();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for spinning threads
    int idle_ = 0;                        // spinning or asleep
    int spinning_ = 0;
};

inline constexpr std::chrono::microseconds kHotWindow{1000};

// An I/O thread's event loop: io_context::run(), except that the thread polls
// instead of sleeping for kHotWindow after it hands work to the pool.
void runIoThread(boost::asio::io_context& ioc);

// Called on the I/O thread that hands work to the pool.
void expectBlockingResult();

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> runBlocking(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [ex, fn = std::move(fn)](auto handler) mutable {
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            auto f = std::make_shared<Fn>(std::move(fn));
            expectBlockingResult();
            BlockingPool::instance().post([ex, h, f]() mutable {
                auto r = std::make_shared<R>((*f)());
                boost::asio::post(ex, [h, r]() mutable { std::move (*h)(std::move(*r)); });
            });
        },
        boost::asio::use_awaitable);
}

}  // namespace corvane
