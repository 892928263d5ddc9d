#include "common/background.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log.h"

namespace corvane {

namespace {
boost::asio::thread_pool& pool() {
    static auto* p = new boost::asio::thread_pool(2);  // lives until the process ends
    return *p;
}
}  // namespace

void startBackground() {
    // Its timers' descriptors too, made with the first timer.
    boost::asio::steady_timer(pool()).cancel();
}

void runInBackgroundAfter(std::chrono::milliseconds after, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(pool(), after);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (ec) return;
        try {
            fn();
        } catch (const std::exception& e) {
            logf("Background task failed: {}", e.what());
        }
    });
}

void runInBackground(std::function<void()> fn) {
    // An exception leaving a handler would end the process from the pool's thread, so a
    // std::exception is logged here instead.
    boost::asio::post(pool(), [fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            logf("Background task failed: {}", e.what());
        }
    });
}

}  // namespace corvane
