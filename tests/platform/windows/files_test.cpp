// The read of a regular file within a bound on Windows, on real files: read
// whole, refused when larger, and a folder or a device refused without a
// read that could wait.
#include "platform/files.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using Result = RegularFile::Result;

TEST(Files, ARegularFileIsReadWholeWithinItsBound) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("corvane-files-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ASSERT_TRUE(fs::create_directory(dir));
    std::ofstream(dir / "cards.json", std::ios::binary) << "{\"readers\":[]}\r\n";
    struct Case {
        const char* name;
        std::string path;
        std::size_t most;
        Result result;
        std::string text;
    };
    const Case cases[] = {
        {"a file within its bound", (dir / "cards.json").string(), 16, Result::Read,
         "{\"readers\":[]}\r\n"},
        {"a file past its bound", (dir / "cards.json").string(), 15, Result::TooLarge, ""},
        {"a folder", dir.string(), 1 << 20, Result::NotRegular, ""},
        {"a device without an end", "NUL", 1 << 20, Result::NotRegular, ""},
        {"a file that is not there", (dir / "none.json").string(), 1 << 20, Result::Unreadable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegularFile f = readRegularFile(c.path, c.most);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.text, c.text);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvane::platform
