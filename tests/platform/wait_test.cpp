// The gate thread's sleep: a wake from another thread ends it, taken wakes
// end it no more, and its time limit ends it when nothing comes.
#include "platform/wait.h"

#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Wait, AWakeEndsTheSleepAndTheLimitEndsItOtherwise) {
    Wakeup wake;
    ASSERT_TRUE(wake.ok());
    const Waitable nothing{};
    const Waitable on[] = {nothing, wake.waitable()};

    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        wake.wake();
    });
    Woken w = waitFor(on, 10s);
    other.join();
    EXPECT_EQ(w.ready, 0b10u);
    EXPECT_EQ(w.error, "");

    // Given before the sleep: it ends at once, until taken.
    wake.wake();
    EXPECT_EQ(waitFor(on, 10s).ready, 0b10u);
    wake.clear();
    const auto began = Clock::now();
    w = waitFor(on, 50ms);
    EXPECT_EQ(w.ready, 0u);
    EXPECT_GE(Clock::now() - began, 50ms);
    EXPECT_EQ(w.error, "");
}

}  // namespace
}  // namespace corvane::platform
