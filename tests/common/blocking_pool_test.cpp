#include "common/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An I/O thread running the service's event loop until the test lets it go.
struct IoThread {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    std::thread thread{[this] { runIoThread(ioc); }};
    ~IoThread() {
        guard.reset();
        ioc.stop();
        thread.join();
    }
};

// Tasks that only finish once all of them run: none may wait for another's
// thread, whether the pool's threads are new, asleep or still spinning after
// the previous round.
TEST(BlockingPool, EveryTaskGetsAThreadAtOnce) {
    for (int tasks : {1, 2, 8, 32}) {
        for (int round = 0; round < 3; ++round) {
            std::latch allRunning(tasks);
            std::latch done(tasks);
            for (int i = 0; i < tasks; ++i) {
                BlockingPool::instance().post([&] {
                    allRunning.arrive_and_wait();
                    done.count_down();
                });
            }
            ASSERT_TRUE(std::async(std::launch::async, [&] { done.wait(); }).wait_for(5s) ==
                        std::future_status::ready)
                << tasks << " tasks, round " << round;
        }
    }
}

// Hand-offs back and forth from several I/O threads, with pauses on either
// side of the hot window: every result comes back, on the thread that asked.
TEST(BlockingPool, ResultsReturnToTheAskingThread) {
    constexpr int kThreads = 4, kCalls = 300;
    std::vector<std::unique_ptr<IoThread>> io;
    for (int i = 0; i < kThreads; ++i) io.push_back(std::make_unique<IoThread>());
    std::atomic<int> finished{0}, wrongThread{0};
    for (auto& t : io) {
        asio::co_spawn(
            t->ioc,
            [&, &ioc = t->ioc]() -> asio::awaitable<void> {
                const auto self = std::this_thread::get_id();
                asio::steady_timer pause(ioc);
                for (int i = 0; i < kCalls; ++i) {
                    int r = co_await runBlocking([i] {
                        // Now and then longer than the hot window.
                        if (i % 50 == 0) std::this_thread::sleep_for(3ms);
                        return i * 2;
                    });
                    if (r != i * 2 || std::this_thread::get_id() != self) ++wrongThread;
                    if (i % 60 == 0) {
                        pause.expires_after(2ms);
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                }
                ++finished;
            },
            asio::detached);
    }
    for (int i = 0; i < 1000 && finished < kThreads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished, kThreads);
    EXPECT_EQ(wrongThread, 0);
}

// While one connection's blocking call runs, the thread keeps serving the
// rest: handlers posted meanwhile run before the call ends.
TEST(BlockingPool, IoThreadServesOthersWhileWaiting) {
    IoThread t;
    std::atomic<bool> callDone{false};
    std::atomic<int> servedDuringCall{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::co_spawn(
        t.ioc,
        [&]() -> asio::awaitable<void> {
            co_await runBlocking([released] {
                released.wait();
                return 0;
            });
            callDone = true;
        },
        asio::detached);
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        asio::post(t.ioc, [&] {
            if (!callDone) ++servedDuringCall;
            ran.set_value();
        });
        ASSERT_EQ(ran.get_future().wait_for(1s), std::future_status::ready);
        std::this_thread::sleep_for(i < 10 ? 50us : 1ms);  // inside and past the hot window
    }
    release.set_value();
    for (int i = 0; i < 200 && !callDone; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(callDone);
    EXPECT_EQ(servedDuringCall, 20);
}

}  // namespace
}  // namespace corvane
