#include "common/logfmt.h"

#include <gtest/gtest.h>

namespace corvane::logfmt {
namespace {

TEST(LogFormat, Quote) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"left", "\"left\""},
        {"", "\"\""},
        {"a\"b\\", R"("a\"b\\")"},
        {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
        {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
        {"\xFF", R"("\xff")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xC2\xA0", R"("\u00a0")"},
        // Format characters and private use are escaped, as every character
        // the Unicode data does not call printable.
        {"\xE2\x80\xAE", R"("\u202e")"},
        {"\xE2\x81\xA0", R"("\u2060")"},
        {"\xEE\x80\x80", R"("\ue000")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF0\x9F\x90\x9B \xE4\xB8\xAD", "\"\xF0\x9F\x90\x9B \xE4\xB8\xAD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

TEST(LogFormat, ClientTextsStayOnOneLine) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"left reader", "left reader"},
        {"a\nb\rc\td", R"(a\nb\rc\td)"},
        {"\x1b[31mred", R"(\x1b[31mred)"},
        {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)"},
        {"C1 \xC2\x9B and NEL \xC2\x85", R"(C1 \u009b and NEL \u0085)"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"(line\u2028para\u2029)"},
        {"bad \xFF byte", R"(bad \xff byte)"},
        // What prints stays as it is, quotes and backslashes included.
        {"caf\xC3\xA9 \"q\" \\ \xF0\x9F\x90\x9B", "caf\xC3\xA9 \"q\" \\ \xF0\x9F\x90\x9B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(escaped(c.in), c.want);
        EXPECT_EQ(fmt::format("[{}]", text(c.in)), "[" + c.want + "]");
    }
}

TEST(LogFormat, CommandsThatCarryPinsAreRedacted) {
    using B = std::vector<uint8_t>;
    struct Case {
        const char* label;
        B apdu;
        std::string want;
    };
    const Case cases[] = {
        {"VERIFY",
         {0x00, 0x20, 0x00, 0x81, 0x04, '1', '2', '3', '4'},
         "0020008104<redacted 4 bytes>"},
        {"VERIFY with Le",
         {0x00, 0x20, 0x00, 0x81, 0x02, '1', '2', 0x00},
         "0020008102<redacted 2 bytes>00"},
        {"VERIFY without data (PIN status)", {0x00, 0x20, 0x00, 0x81}, "00200081"},
        {"CHANGE REFERENCE DATA, proprietary class",
         {0x80, 0x24, 0x00, 0x01, 0x02, 0xAA, 0xBB},
         "8024000102<redacted 2 bytes>"},
        {"RESET RETRY COUNTER",
         {0x00, 0x2C, 0x00, 0x81, 0x01, 0x39},
         "002C008101<redacted 1 bytes>"},
        {"extended length",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, '9', '9'},
         "00200081000002<redacted 2 bytes>"},
        {"lengths that do not add up hide all after the header",
         {0x00, 0x20, 0x00, 0x81, 0x09, '1', '2'},
         "00200081<redacted 3 bytes>"},
        {"SELECT shows whole", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, "00A40400023F00"},
        {"short commands show whole", {0x00, 0x20}, "0020"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(apdu(c.apdu), c.want);
    }
}

TEST(LogFormat, HexListBoolError) {
    const std::vector<uint8_t> bytes{0x00, 0xA4, 0x0F, 0xFF};
    EXPECT_EQ(hexUpper(bytes), "00A40FFF");
    EXPECT_EQ(hexUpper(std::vector<uint8_t>{}), "");
    EXPECT_EQ(list({"Virtual PCD 00 00", "Virtual PCD 00 01"}),
              "[Virtual PCD 00 00 Virtual PCD 00 01]");
    EXPECT_EQ(list({}), "[]");
    EXPECT_STREQ(boolean(true), "true");
    EXPECT_EQ(error(""), "<nil>");
    EXPECT_EQ(error("Timeout"), "Timeout");
}

}  // namespace
}  // namespace corvane::logfmt
