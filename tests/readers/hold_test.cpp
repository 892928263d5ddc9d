// The rule that ends what a page holds on a card (a transaction, exclusive
// access) for the aliases and the contexts alike: after the idle time
// without an exchange, or the longest it may last, the idle time first.
#include "readers/hold.h"

#include <gtest/gtest.h>

namespace corvane::readers {
namespace {

using namespace std::chrono_literals;

TEST(Hold, EndsAfterTheIdleTimeOrTheLongest) {
    constexpr auto idle = 100ms, max = 1000ms;
    const auto t0 = Hold::Clock::now();
    struct Case {
        const char* what;
        bool held;
        std::chrono::milliseconds lastExchange, now;  // after it was begun
        const char* why;
        std::chrono::milliseconds due;  // after it was begun; -1: none
    };
    const Case cases[] = {
        {"just begun", true, 0ms, 0ms, "", 100ms},
        {"before the idle time", true, 0ms, 99ms, "", 100ms},
        {"at the idle time", true, 0ms, 100ms, "ended after 100 ms without an exchange", 100ms},
        {"an exchange moves it", true, 50ms, 149ms, "", 150ms},
        {"exchanges up to the longest", true, 950ms, 999ms, "", 1000ms},
        {"at the longest", true, 950ms, 1000ms, "ended after 1000 ms, the longest one may last",
         1000ms},
        {"idle and past the longest: idle", true, 0ms, 2000ms,
         "ended after 100 ms without an exchange", 100ms},
        {"not held", false, 0ms, 5000ms, "", -1ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hold h;
        h.begin(t0);
        h.exchanged(t0 + c.lastExchange);
        if (!c.held) h.end();
        EXPECT_EQ(h.pastItsTime(t0 + c.now, idle, max), c.why);
        EXPECT_EQ(h.due(idle, max), c.due < 0ms ? Hold::Clock::time_point::max() : t0 + c.due);
    }
}

TEST(Hold, ExchangesOutsideItCountForNothing) {
    const auto t0 = Hold::Clock::now();
    Hold h;
    h.exchanged(t0);
    EXPECT_FALSE(h.held);
    h.begin(t0);
    h.end();
    h.exchanged(t0 + 50ms);
    h.begin(t0 + 60ms);
    EXPECT_EQ(h.lastExchange, t0 + 60ms);
    EXPECT_EQ(h.pastItsTime(t0 + 1060ms, 2000ms, 1000ms, "it"),
              "ended after 1000 ms, the longest it may last");
}

}  // namespace
}  // namespace corvane::readers
