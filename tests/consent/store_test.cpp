// The origin store's file: what is read from it, and what is written back.
#include "consent/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::consent {
namespace {

using namespace std::chrono_literals;

// Checks the origin store as text, in memory and on disk. Text is parsed into entries plus the
// numbers of unreadable lines, a store built by set() is formatted and parsed back, and threads
// update one file that is then loaded whole. Times are seconds since the epoch in memory and UTC
// text in the file.
TEST(OriginStore, ReadsEntriesAndTellsTheLinesItCannot) {
    const Store s = parseStore(
        "# a comment\n"
        "\n"
        "allowed https://a.example 2025-06-01T10:00:00Z\n"
        "  revoked\thttps://b.example:8443   2025-06-02T08:30:05Z  \r\n"
        "allow https://c.example 2025-06-01T10:00:00Z\n"
        "allowed https://d.example 2025-13-01T10:00:00Z\n"
        "allowed https://e.example\n"
        "allowed https://f.example 2025-06-01T10:00:00Z extra\n"
        "revoked https://a.example 2025-06-03T00:00:00Z\n");
    EXPECT_EQ(s.entries,
              (std::vector<Entry>{{State::Revoked, "https://a.example", 1748908800},
                                  {State::Revoked, "https://b.example:8443", 1748853005}}));
    // Lines count from 1, with the comment and the blank line included though neither is reported.
    EXPECT_EQ(s.unreadLines, (std::vector<std::size_t>{5, 6, 7, 8}));
    EXPECT_FALSE(s.allows("https://a.example"));
    EXPECT_FALSE(s.allows("https://z.example"));
}

TEST(OriginStore, WritesWhatItReads) {
    Store s;
    s.set(State::Allowed, "https://a.example", 1748772000);
    s.set(State::Revoked, "https://b.example", 1748772001);
    s.set(State::Allowed, "https://b.example", 1748772002);
    const std::string text = formatStore(s);
    // The leading newline requires some text before the first entry; the parse below must accept
    // that text too.
    EXPECT_NE(text.find("\nallowed https://a.example 2025-06-01T10:00:00Z\n"
                        "allowed https://b.example 2025-06-01T10:00:02Z\n"),
              std::string::npos);
    const Store back = parseStore(text);
    EXPECT_EQ(back.entries, s.entries);
    EXPECT_TRUE(back.unreadLines.empty());
    EXPECT_EQ(parseTime(formatTime(0)), 0);
    EXPECT_EQ(parseTime("2025-06-01 10:00:00Z"), std::nullopt);
}

// Writers that run at once keep each other's entries.
TEST(OriginStore, UpdatesUnderTheLockLoseNothing) {
    char name[] = "/tmp/corvane-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    // The "new" folder does not exist yet, so the first update has to create it.
    const std::string path = std::string(name) + "/new/origins";
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                std::string err;
                // i * 10 + k runs from 0 to 79 without repeats, so a lost update leaves fewer than
                // 80 entries.
                EXPECT_TRUE(updateStore(path, State::Allowed,
                                        "https://w" + std::to_string(i * 10 + k) + ".example", 1000,
                                        err))
                    << err;
            }
        });
    for (auto& w : writers) w.join();
    Store s;
    std::string err;
    ASSERT_TRUE(loadStore(path, s, err)) << err;
    EXPECT_EQ(s.entries.size(), 80u);
    struct stat st {};
    ASSERT_EQ(::stat((std::string(name) + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(name);
}

// A folder of the test's own, gone with it.
struct Folder {
    Folder() {
        char name[] = "/tmp/corvane-store-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

// The store decides which sites get in: nothing is read from, or written to,
// a folder others may write in, and nothing is written through a link placed
// beside the store.
TEST(OriginStore, KeepsToAFolderOfTheUsersAlone) {
    struct Case {
        mode_t mode;
        bool used;
    };
    for (const Case c : {Case{0700, true}, Case{0755, true}, Case{0775, false}, Case{0777, false},
                         Case{01777, false}}) {
        SCOPED_TRACE(c.mode);
        Folder f;
        const std::string dir = f.path + "/corvane", path = dir + "/origins";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        std::ofstream(path) << "allowed https://planted.example 2025-06-01T10:00:00Z\n";
        ::chmod(path.c_str(), 0600);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        Store s;
        std::string err;
        EXPECT_EQ(loadStore(path, s, err), c.used) << err;
        EXPECT_EQ(s.allows("https://planted.example"), c.used);
        err.clear();
        EXPECT_EQ(updateStore(path, State::Allowed, "https://a.example", 1000, err), c.used);
        if (!c.used) {
            EXPECT_NE(err.find("others may write in it"), std::string::npos) << err;
        }
    }
    // A store that others may write, or that is no regular file, is not read.
    Folder f;
    const std::string path = f.path + "/origins";
    std::ofstream(path) << "allowed https://planted.example 2025-06-01T10:00:00Z\n";
    for (mode_t mode : {0620, 0602}) {
        ::chmod(path.c_str(), mode);
        Store s;
        std::string err;
        EXPECT_FALSE(loadStore(path, s, err)) << mode;
    }
    // A FIFO in its place is not waited on.
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] {
        Store s;
        std::string err;
        return loadStore(path, s, err);
    });
    if (read.wait_for(2s) != std::future_status::ready) {
        // Let the reader go before failing.
        const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        FAIL() << "loadStore waits on a FIFO";
    }
    EXPECT_FALSE(read.get());
}

TEST(OriginStore, WritesThroughNoLinkBesideIt) {
    Folder f;
    const std::string victim = f.path + "/victim", path = f.path + "/origins";
    std::ofstream(victim) << "precious\n";
    for (const std::string& planted :
         {fmt::format("/.origins.{}.tmp", ::getpid()), std::string("/.origins.lock")}) {
        SCOPED_TRACE(planted);
        ::unlink((f.path + planted).c_str());
        ASSERT_EQ(::symlink(victim.c_str(), (f.path + planted).c_str()), 0);
        std::string err;
        updateStore(path, State::Allowed, "https://a.example", 1000, err);
        std::ifstream in(victim);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, "precious\n");
        ::unlink((f.path + planted).c_str());
    }
    // The store itself a link: not read, nor written through.
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    Store s;
    std::string err;
    EXPECT_FALSE(loadStore(path, s, err));
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    EXPECT_FALSE(updateStore(path, State::Allowed, "https://a.example", 1000, err));
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious\n");
}

// Each line costs the same however long the store: 200,000 lines took 20 s
// when each looked for its origin among those before it.
TEST(OriginStore, ReadsALongStoreInLinearTime) {
    auto text = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i)
            t += fmt::format("allowed https://s{}.example 2025-06-01T10:00:00Z\n", i);
        return t;
    };
    auto took = [](const std::string& t, std::size_t n) {
        const auto start = std::chrono::steady_clock::now();
        const Store s = parseStore(t);
        const auto d = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(s.entries.size(), n);
        EXPECT_TRUE(s.allows(fmt::format("https://s{}.example", n - 1)));
        return std::chrono::duration<double>(d).count();
    };
    const std::string small = text(25'000), large = text(200'000);
    took(small, 25'000);  // warm
    // The quickest of a few runs each: another program's burst on this
    // processor lengthens one run, never all.
    double a = took(small, 25'000), b = took(large, 200'000);
    for (int i = 0; i < 3; ++i) {
        a = std::min(a, took(small, 25'000));
        b = std::min(b, took(large, 200'000));
    }
    // Eight times the lines: linear takes about eight times as long, the
    // quadratic reading sixty-four.
    EXPECT_LT(b, 24 * a + 0.05) << a << " s, then " << b << " s";
    EXPECT_LT(b, 5.0);
}

}  // namespace
}  // namespace corvane::consent
