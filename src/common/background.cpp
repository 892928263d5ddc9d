/*
 * Queues short tasks on one process-wide pool of two threads, created at first use.
 */
#include "common/background.h"

#include <boost/asio/post.hpp>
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
    pool();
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
