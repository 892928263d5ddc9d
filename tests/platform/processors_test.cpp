// The processors the process may run on, and a thread kept to one of them:
// built for Linux and for Windows (under Wine).
#include "platform/processors.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(Processors, AThreadKeepsToOneOfThoseAllowed) {
    const std::vector<int> all = allowedProcessors();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_GE(all.front(), 0);
    std::thread([&] {
        EXPECT_TRUE(keepThreadOn(all.back()));
        for (int cpu : {-1, 1 << 20}) EXPECT_FALSE(keepThreadOn(cpu)) << cpu;
    }).join();
}

}  // namespace
}  // namespace corvane::platform
