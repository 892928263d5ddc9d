#include "common/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = LogQuota::Clock;

// A clock the test moves by hand.
struct ManualClock {
    Clock::time_point t{};
    std::function<Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

// How many of n lines a quota lets through, and what it reported dropped.
struct Taken {
    int written = 0;
    uint64_t reported = 0;
};
Taken takeLines(LogQuota& q, int n) {
    Taken r;
    for (int i = 0; i < n; ++i) {
        uint64_t dropped = 0;
        if (q.take(dropped)) ++r.written;
        r.reported += dropped;
    }
    return r;
}

TEST(LogQuota, BurstThenSteadyRate) {
    ManualClock clock;
    LogQuota q("device_0", {5, 2}, clock.fn());
    struct Step {
        const char* label;
        Clock::duration advance;
        int lines;
        Taken want;
    };
    const Step steps[] = {
        {"the burst", 0s, 8, {5, 0}},
        {"nothing refilled yet", 0s, 1, {0, 0}},
        // 2 a second: half a second is one line, which reports the 4 before it.
        {"half a second", 500ms, 3, {1, 4}},
        {"a quarter is half a line", 250ms, 1, {0, 0}},
        {"the other half", 250ms, 1, {1, 3}},
        // Refill stops at the burst, however long the quiet.
        {"an hour", 3600s, 10, {5, 0}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        clock.t += s.advance;
        const Taken got = takeLines(q, s.lines);
        EXPECT_EQ(got.written, s.want.written);
        EXPECT_EQ(got.reported, s.want.reported);
    }
    // A clock that steps back gives nothing, and takes nothing.
    clock.t -= 10s;
    EXPECT_EQ(takeLines(q, 1).written, 0);
    clock.t += 10s + 500ms;
    EXPECT_EQ(takeLines(q, 1).written, 1);
}

// Lines of many threads against one quota: exactly the burst is let through,
// and every other line is counted once.
TEST(LogQuota, ThreadsShareOneQuota) {
    ManualClock clock;
    LogQuota q("device_0", {100, 1}, clock.fn());
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { written += takeLines(q, 1000).written; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 100);
    clock.t += 1s;
    uint64_t dropped = 0;
    ASSERT_TRUE(q.take(dropped));
    EXPECT_EQ(dropped, 8u * 1000 - 100);
}

// The log written while the test runs: standard error goes to a file of its own.
struct LogTest : ::testing::Test {
    void SetUp() override {
        fd = memfd_create("log", 0);
        ASSERT_GE(fd, 0);
        saved = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    void TearDown() override {
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(fd);
        debugEnabled = false;
    }
    // The lines so far, without their date and time.
    std::vector<std::string> lines() {
        std::string all(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        std::vector<std::string> out;
        std::size_t at = 0;
        for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(all.substr(at + 20, nl - at - 20));  // "YYYY/MM/DD HH:MM:SS "
        return out;
    }
    int fd = -1;
    int saved = -1;
};

TEST_F(LogTest, ScopeCountsEveryKindOfLine) {
    debugEnabled = true;
    ManualClock clock;
    LogQuota a("device_0", {3, 1}, clock.fn());
    LogQuota b("device_1", {3, 1}, clock.fn());
    int formatted = 0;
    auto costly = [&] { return ++formatted; };
    {
        LogQuota::Scope scope(a);
        EXPECT_EQ(LogQuota::current(), &a);
        logf("[device_0] one");
        logLine("[device_0] two");
        CORVANE_DEBUG("three {}", costly());
        for (int i = 0; i < 5; ++i) logf("[device_0] flood {}", i);
        CORVANE_DEBUG("dropped {}", costly());
        {
            // Another connection's lines, on the same thread meanwhile.
            LogQuota::Scope other(b);
            logf("[device_1] its own");
        }
        logf("[device_0] still dropped");
    }
    EXPECT_EQ(LogQuota::current(), nullptr);
    logf("a line of the service");
    {
        LogQuota::Scope scope(a);
        clock.t += 1s;
        logf("[device_0] after a second");
        logf("[device_0] dropped again");
    }
    // A line past the quota is not even formatted.
    EXPECT_EQ(formatted, 1);
    const std::vector<std::string> want = {
        "[device_0] one",
        "[device_0] two",
        "[DEBUG] three 1",
        "[device_1] its own",
        "a line of the service",
        "[device_0] Dropped 7 log lines of this connection: it may write 3 at once, then 1 a "
        "second",
        "[device_0] after a second",
    };
    EXPECT_EQ(lines(), want);
}

// What was dropped last is told when the quota goes with its connection;
// nothing is said when nothing was dropped.
TEST_F(LogTest, DroppedLinesAreToldAtTheEnd) {
    ManualClock clock;
    {
        LogQuota quiet("device_1", {3, 1}, clock.fn());
        LogQuota::Scope scope(quiet);
        logf("[device_1] within");
    }
    {
        LogQuota q("device_0", {2, 1}, clock.fn());
        LogQuota::Scope scope(q);
        for (int i = 0; i < 10; ++i) logf("[device_0] flood {}", i);
    }
    const std::vector<std::string> want = {
        "[device_1] within",
        "[device_0] flood 0",
        "[device_0] flood 1",
        "[device_0] Dropped 8 log lines of this connection: it may write 2 at once, then 1 a "
        "second",
    };
    EXPECT_EQ(lines(), want);
}

}  // namespace
}  // namespace corvane
