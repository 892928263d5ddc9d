// The watch on a file's folder, on real folders: it tells of the file written
// whole or removed, not of its neighbours, and follows the folder when the
// folder, or one on the way to it, goes and comes back.
#include "platform/folder_watch.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Folder {
    Folder() {
        // Unique within the run: each test is a process of its own under Wine.
        static int made = 0;
        const auto stamp = Clock::now().time_since_epoch().count();
        const fs::path p = fs::temp_directory_path() / ("corvane-watch-" + std::to_string(stamp) +
                                                        "-" + std::to_string(++made));
        if (fs::create_directory(p)) path = p.string();
    }
    ~Folder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string path;
};

void writeWhole(const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, file);
}

// What the watch tells within the limit: true as soon as it says the file may
// have changed; false when it told only of other things, or nothing.
bool seesChange(FolderWatch& w, std::chrono::milliseconds limit = 2s) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return false;
        const Waitable on[] = {w.waitable()};
        if (waitFor(on, left).ready == 0) return false;
        if (w.changed()) return true;
    }
}

TEST(FolderWatch, TellsWhatMayHaveChangedTheFile) {
    struct Case {
        const char* name;
        // The file is at base/a/b/file, made before the watch when made is true.
        bool made;
        std::function<void(const fs::path& base)> act;
    };
    const Case cases[] = {
        {"written whole", true, [](const fs::path& b) { writeWhole(b / "a/b/file", "2"); }},
        {"written in place", true, [](const fs::path& b) { std::ofstream(b / "a/b/file") << "2"; }},
        {"removed", true, [](const fs::path& b) { fs::remove(b / "a/b/file"); }},
        {"its folder removed", true, [](const fs::path& b) { fs::remove_all(b / "a/b"); }},
#if !defined(_WIN32)
        // Not under Wine: a folder the watch holds open stays, pending its
        // removal, until the watch lets it go, and Wine tells the watch only
        // once it has gone, so that the folder above it cannot go meanwhile.
        // (Windows itself is said to end the watch as the removal begins:
        // not tried here.)
        {"the folders on the way made anew, then it", true,
         [](const fs::path& b) {
             fs::remove_all(b / "a");
             fs::create_directories(b / "a/b");
             writeWhole(b / "a/b/file", "2");
         }},
#endif
        {"made in folders that were not there when the watch began", false,
         [](const fs::path& b) {
             fs::create_directories(b / "a/b");
             writeWhole(b / "a/b/file", "2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        const fs::path base = f.path;
        if (c.made) {
            fs::create_directories(base / "a/b");
            writeWhole(base / "a/b/file", "1");
        }
        FolderWatch w((base / "a/b/file").string());
        EXPECT_FALSE(w.failure());
        c.act(base);
        EXPECT_TRUE(seesChange(w));
    }
}

TEST(FolderWatch, NeighboursAreNotTheFile) {
    Folder f;
    const fs::path dir = fs::path(f.path) / "corvane";
    fs::create_directories(dir);
    FolderWatch w((dir / "origins").string());
    std::ofstream(dir / "other") << "x";
    fs::create_directories(fs::path(f.path) / "elsewhere");
    EXPECT_FALSE(seesChange(w, 300ms));
    // And the watch still tells of the file itself.
    writeWhole(dir / "origins", "1");
    EXPECT_TRUE(seesChange(w));
    EXPECT_FALSE(w.failure());
}

}  // namespace
}  // namespace corvane::platform
