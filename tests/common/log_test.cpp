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

// How many of n lines of `bytes` each a quota lets through, and what it
// reported dropped.
struct Taken {
    int written = 0;
    uint64_t reported = 0;
};
Taken takeLines(LogQuota& q, int n, std::size_t bytes = 100) {
    Taken r;
    for (int i = 0; i < n; ++i) {
        uint64_t dropped = 0;
        if (q.take(dropped)) {
            ++r.written;
            q.spend(bytes);
        }
        r.reported += dropped;
    }
    return r;
}

// A share in bytes: a line goes through while anything is left and is then
// charged in full, so that a long line is paid for before the next.
TEST(LogQuota, BurstThenSteadyRate) {
    ManualClock clock;
    LogQuota q("device_0", {500, 200}, clock.fn());  // lines of 100 bytes: 5, then 2 a second
    struct Step {
        const char* label;
        Clock::duration advance;
        int lines;
        std::size_t bytes;
        Taken want;
    };
    const Step steps[] = {
        {"the burst", 0s, 8, 100, {5, 0}},
        {"nothing refilled yet", 0s, 1, 100, {0, 0}},
        // Half a second is one line, which reports the 4 before it.
        {"half a second", 500ms, 3, 100, {1, 4}},
        // The 2 dropped since wait: one report a second at most.
        {"a quarter lets a whole line through", 250ms, 1, 100, {1, 0}},
        {"which the next quarter pays for", 250ms, 1, 100, {0, 0}},
        // Refill stops at the burst, however long the quiet.
        {"an hour", 3600s, 10, 100, {5, 3}},
        {"a line of 10 KB", 3600s, 1, 10000, {1, 5}},
        {"is paid for first", 40s, 3, 100, {0, 0}},
        {"then lines go through again", 8s, 3, 100, {1, 3}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        clock.t += s.advance;
        const Taken got = takeLines(q, s.lines, s.bytes);
        EXPECT_EQ(got.written, s.want.written);
        EXPECT_EQ(got.reported, s.want.reported);
    }
    // A clock that steps back gives nothing, and takes nothing.
    clock.t += 3600s;
    takeLines(q, 5);
    clock.t -= 10s;
    EXPECT_EQ(takeLines(q, 1).written, 0);
    clock.t += 10s + 500ms;
    EXPECT_EQ(takeLines(q, 1).written, 1);
}

// Lines of many threads against one quota: the burst is let through, at
// most a line more for each thread that took one meanwhile, and every other
// line is counted once.
TEST(LogQuota, ThreadsShareOneQuota) {
    ManualClock clock;
    LogQuota q("device_0", {100, 1}, clock.fn());
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { written += takeLines(q, 1000, 1).written; });
    for (auto& t : threads) t.join();
    EXPECT_GE(written.load(), 100);
    EXPECT_LE(written.load(), 108);
    clock.t += 200s;
    uint64_t dropped = 0;
    ASSERT_TRUE(q.take(dropped));
    EXPECT_EQ(dropped, 8u * 1000 - static_cast<uint64_t>(written.load()));
}

// One quota a peer, whoever asks: its connections share it, and one that
// comes back gets no fresh share while the last one's has not refilled. A
// peer no one holds is forgotten once its share is whole; past the most at
// once, new peers share one quota.
TEST(LogQuota, EachPeerHasOneShare) {
    ManualClock clock;
    LogPeers peers(2, {500, 100}, clock.fn());
    {
        LogQuota a = peers.of("o:a", "origin a");
        EXPECT_EQ(takeLines(a, 10).written, 5);
    }
    LogQuota again = peers.of("o:a", "origin a");
    EXPECT_EQ(takeLines(again, 10).written, 0) << "a fresh share";
    LogQuota b = peers.of("o:b", "origin b");
    EXPECT_NE(b.bucket(), again.bucket());
    EXPECT_EQ(takeLines(b, 10).written, 5);
    // Two peers are held: a third shares the quota of the others.
    LogQuota c = peers.of("o:c", "origin c"), d = peers.of("o:d", "origin d");
    EXPECT_EQ(c.bucket(), d.bucket());
    EXPECT_EQ(takeLines(c, 10).written + takeLines(d, 10).written, 5);
    // Once a is let go and whole again, its place is free for a new peer.
    again = LogQuota();
    clock.t += 10s;
    LogQuota e = peers.of("o:e", "origin e");
    EXPECT_NE(e.bucket(), c.bucket());
    EXPECT_EQ(peers.size(), 2u);
    // b is held: never forgotten, whatever its share.
    EXPECT_EQ(peers.of("o:b", "origin b").bucket(), b.bucket());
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
    // Three lines of 35 bytes, and then more than one a second.
    LogQuota a("[device_0]", {100, 40}, clock.fn());
    LogQuota b("[device_1]", {100, 40}, clock.fn());
    int formatted = 0;
    auto costly = [&] { return ++formatted; };
    {
        LogQuota::Scope scope(a);
        EXPECT_EQ(LogQuota::current(), a.bucket());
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
        // No quota: the service's own lines, whatever the quota around.
        LogQuota::Scope none{LogQuota()};
        logf("the service again");
    }
    // A line past the quota is not even formatted.
    EXPECT_EQ(formatted, 1);
    const std::vector<std::string> want = {
        "[device_0] one",
        "[device_0] two",
        "[DEBUG] three 1",
        "[device_1] its own",
        "a line of the service",
        "Dropped 7 log lines of [device_0]: a peer's lines may take 100 bytes of the log at once, "
        "then 40 bytes a second",
        "[device_0] after a second",
        "the service again",
    };
    EXPECT_EQ(lines(), want);
}

// What was dropped is told within a second though nothing more comes and
// its quota lives on, from a thread of the service's; nothing is said when
// nothing was dropped.
TEST_F(LogTest, DroppedLinesAreToldWithinASecond) {
    {
        LogQuota quiet("[device_1]", {100, 1});
        LogQuota::Scope scope(quiet);
        logf("[device_1] within");
    }
    LogQuota q("[device_0]", {60, 1});
    {
        LogQuota::Scope scope(q);
        for (int i = 0; i < 10; ++i) logf("[device_0] flood {}", i);
    }
    const std::vector<std::string> want = {
        "[device_1] within",
        "[device_0] flood 0",
        "[device_0] flood 1",
        "Dropped 8 log lines of [device_0]: a peer's lines may take 60 bytes of the log at once, "
        "then 1 bytes a second",
    };
    for (int i = 0; i < 300 && lines().size() < want.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lines(), want);
}

}  // namespace
}  // namespace corvane
