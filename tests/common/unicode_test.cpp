/*
 * Checks the lookup of printable characters from three sides: its answers for chosen ranges of
 * code points, the shape of the range table, and the table's source text against a new run of the
 * generator. The first two use just the table compiled into the test. The third reads the source
 * tree and the installed Unicode data, and is skipped where that data is absent. The tests share
 * no state and can run in any order.
 */
#include "common/unicode.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#if !defined(CORVANE_GEN_UNICODE_TABLE) || !defined(CORVANE_SOURCE_DIR)
#error "define CORVANE_GEN_UNICODE_TABLE (the generator) and CORVANE_SOURCE_DIR (the repository)"
#endif

namespace corvane::unicode {
namespace {

// Goes into the shell command without quotes, so it must stay a single word with no spaces or
// shell characters.
constexpr const char* kDataDir = "/usr/share/unicode";

// Pads to at least four digits: 0xAD gives U+00AD, 0x1F41B gives U+1F41B. The longest result,
// U+FFFFFFFF, is ten characters and fits the buffer with its terminator.
std::string hex(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

// Every code point in [first, last] must come out the same way.
TEST(Unicode, Printable) {
    // Some rows name code points by what they were in 15.0.0 (new in it, or
    // not assigned yet): look at them again whenever the table is regenerated.
    ASSERT_EQ(version(), "15.0.0");
    // Both ends are included and first must not be above last; a row for one code point repeats
    // it.
    struct Case {
        char32_t first;
        char32_t last;
        bool want;
        const char* what;
    };
    const Case cases[] = {
        {'A', 'Z', true, "ASCII capitals"},
        {'a', 'z', true, "ASCII small letters"},
        {' ', ' ', true, "space"},
        {'!', '~', true, "ASCII punctuation, digits and letters"},
        {0x00, 0x1F, false, "C0 controls"},
        {0x7F, 0x7F, false, "DEL"},
        {0x80, 0x9F, false, "C1 controls"},
        {0xA0, 0xA0, false, "no-break space"},
        {0xA1, 0xAC, true, "Latin-1 signs up to the soft hyphen"},
        {0xAD, 0xAD, false, "soft hyphen (Cf)"},
        {0xAE, 0xFF, true, "Latin-1 after the soft hyphen"},
        {0x0301, 0x0301, true, "combining acute accent"},
        {0x0378, 0x0379, false, "unassigned inside Greek"},
        {0x061C, 0x061C, false, "Arabic letter mark"},
        {0x2000, 0x200A, false, "typographic spaces"},
        {0x200B, 0x200F, false, "zero width space, joiners, direction marks"},
        {0x2028, 0x2028, false, "line separator"},
        {0x2029, 0x2029, false, "paragraph separator"},
        {0x202A, 0x202E, false, "bidi embeddings and overrides"},
        {0x2060, 0x2064, false, "word joiner and invisible operators"},
        {0x2066, 0x2069, false, "bidi isolates"},
        {0x3000, 0x3000, false, "ideographic space"},
        {0x4E00, 0x9FFF, true, "CJK ideographs, a First/Last pair"},
        {0x6C34, 0x6C34, true, "CJK ideograph inside its range"},
        {0xAC00, 0xD7A3, true, "Hangul syllables, a First/Last pair"},
        {0xD7A4, 0xD7AF, false, "unassigned after the Hangul syllables"},
        {0xD800, 0xDFFF, false, "surrogates"},
        {0xE000, 0xE000, false, "first private use"},
        {0xF8FF, 0xF8FF, false, "last private use"},
        {0xFDD0, 0xFDEF, false, "noncharacters in Arabic Presentation Forms-A"},
        {0xFEFF, 0xFEFF, false, "byte order mark"},
        {0xFFFE, 0xFFFF, false, "noncharacters at the end of the BMP"},
        {0x1F41B, 0x1F41B, true, "bug emoji"},
        {0x1FAE8, 0x1FAE8, true, "shaking face, new in 15.0"},
        {0x20000, 0x2A6DF, true, "CJK Extension B"},
        {0x2A6E0, 0x2A6FF, false, "unassigned between Extensions B and C"},
        {0x2EBF0, 0x2EBF0, false, "CJK Extension I, not assigned before 15.1"},
        {0x31350, 0x323AF, true, "CJK Extension H, new in 15.0"},
        {0xE0001, 0xE0001, false, "language tag (Cf)"},
        {0xE0100, 0xE01EF, true, "variation selectors, the last printable range"},
        {0xE01F0, 0xE01F0, false, "unassigned after them"},
        {0xF0000, 0xFFFFD, false, "plane 15 private use"},
        {0x100000, 0x10FFFD, false, "plane 16 private use"},
        {0x10FFFE, 0x10FFFF, false, "noncharacters at the end of plane 16"},
        {0x110000, 0x110000, false, "past the last code point"},
        {0xFFFFFFFF, 0xFFFFFFFF, false, "largest char32_t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The end is tested after the check, not in the loop's condition: for the row ending at
        // 0xFFFFFFFF, cp <= last would hold for every value, and cp would wrap to 0 and never
        // stop.
        for (char32_t cp = c.first;; ++cp) {
            // ASSERT leaves the test at the first wrong code point; EXPECT could print 20992
            // failures for the row 0x4E00 to 0x9FFF alone.
            ASSERT_EQ(printable(cp), c.want) << hex(cp);
            if (cp == c.last) break;
        }
    }
}

// The search needs the ranges in order; a gap between every two keeps the
// table as short as it can be.
TEST(Unicode, RangesSortedWithGaps) {
    // With an empty table the loop below would check nothing and pass.
    ASSERT_GT(detail::kPrintableSize, 0u);
    for (std::size_t i = 0; i < detail::kPrintableSize; ++i) {
        const detail::Range& r = detail::kPrintable[i];
        ASSERT_LE(r.first, r.last) << hex(r.first);
        ASSERT_LE(r.last, char32_t{0x10FFFF}) << hex(r.last);
        if (i > 0) {
            // Ranges that merely touch fail too: after one ending at 0x7E, the next may start at
            // 0x80 but not at 0x7F, which belongs in the same range. Adding 1 cannot wrap, as the
            // previous round held that last to 0x10FFFF.
            ASSERT_GT(r.first, detail::kPrintable[i - 1].last + 1) << hex(r.first);
        }
    }
}

// The committed table must be what the generator makes of the installed data,
// so that nobody edits it by hand or forgets to regenerate it.
TEST(Unicode, TableMatchesGenerator) {
    if (!std::filesystem::exists(std::string(kDataDir) + "/UnicodeData.txt")) {
        GTEST_SKIP() << kDataDir << "/UnicodeData.txt is missing (Debian package unicode-data)";
    }
    // The single quotes keep a generator path with spaces in one piece when the shell splits the
    // command.
    const std::string command = std::string("'") + CORVANE_GEN_UNICODE_TABLE + "' " + kDataDir;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string generated;
    char buf[4096];
    // Reads until the generator closes its output, adding just the n bytes each read returned.
    // Closing the pipe sooner would cut the output short.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) generated.append(buf, n);
    // pclose gives a wait status, not an exit code, so WEXITSTATUS counts only once WIFEXITED
    // holds. A generator the shell cannot start also shows up here, since popen itself still
    // succeeds then.
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": status " << status;

    const std::string path = std::string(CORVANE_SOURCE_DIR) + "/src/common/unicode_table.cpp";
    // Binary mode keeps the bytes as they are on disk, for the exact comparison below.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::ostringstream committed;
    committed << in.rdbuf();
    if (generated == committed.str()) return;

    // Point at the first line that differs rather than print both tables.
    std::istringstream a(generated), b(committed.str());
    std::string la, lb;
    int line = 0;
    for (;;) {
        ++line;
        const bool moreA = static_cast<bool>(std::getline(a, la));
        const bool moreB = static_cast<bool>(std::getline(b, lb));
        if (!moreA || !moreB || la != lb) {
            FAIL() << path << " differs from the output of " << command << " at line " << line
                   << "\n  generated: " << (moreA ? la : "<end>")
                   << "\n  committed: " << (moreB ? lb : "<end>")
                   << "\nregenerate it: gen_unicode_table > src/common/unicode_table.cpp";
        }
    }
}

}  // namespace
}  // namespace corvane::unicode
