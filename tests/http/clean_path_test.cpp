/*
 * Runs cleanPath over a table of paths and their expected forms: repeated slashes collapse, dot
 * segments resolve without climbing above the root, a trailing slash stays, and the result starts
 * with a slash.
 */
#include <gtest/gtest.h>

#include "http/router.h"

namespace corvane::http {
namespace {

TEST(CleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/health", "/health"},
        {"//health", "/health"},
        {"/health/", "/health/"},
        {"/./info", "/info"},
        {"/a/../info", "/info"},
        {"/..", "/"},
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/ws//", "/ws/"},
        {"/a/b/../../ws", "/ws"},
        {"info", "/info"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(cleanPath(in), want);
    }
}

}  // namespace
}  // namespace corvane::http
