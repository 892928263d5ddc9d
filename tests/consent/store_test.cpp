// The origin store's file: what is read from it, and what is written back.
#include "consent/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::consent {
namespace {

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

}  // namespace
}  // namespace corvane::consent
