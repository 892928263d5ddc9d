#pragma once
// Threads for work that may block (PC/SC calls), kept off the I/O threads. A
// task never waits for a free thread: when none is idle a new one starts, so
// a wait without a time limit cannot hold up anyone else's work. Idle threads
// end after a while.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/async_result.hpp>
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
    int idle_ = 0;
};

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
            BlockingPool::instance().post([ex, h, f]() mutable {
                auto r = std::make_shared<R>((*f)());
                boost::asio::post(ex, [h, r]() mutable { std::move (*h)(std::move(*r)); });
            });
        },
        boost::asio::use_awaitable);
}

}  // namespace corvane
