// The real binary's -version: one line on standard output, for scripts and
// bug reports, and nothing else.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace corvane::test {
namespace {

TEST(Version, OneLineOnStandardOutput) {
    // The project's version as CMakeLists.txt and the JavaScript client give it.
    std::smatch m;
    const std::string cmake = fileText(CORVANE_SOURCE_DIR "/CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(corvane VERSION ([0-9.]+))")));
    const std::string version = m[1].str();
    const std::string client = fileText(CORVANE_SOURCE_DIR "/clients/js/package.json");
    EXPECT_NE(client.find("\"version\": \"" + version + "\""), std::string::npos)
        << "clients/js/package.json has another version than " << version;

    for (const char* flag : {"-version", "--version"}) {
        SCOPED_TRACE(flag);
        // A mode and a bad port beside it: the version is printed, nothing is run.
        const Ran r = runToEnd({CORVANE_BINARY, "-mock", flag, "-port", "nonsense"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "corvane " + version + "\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace corvane::test
