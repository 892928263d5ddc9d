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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

TEST(LogFormat, HexListBoolError) {
    const std::vector<uint8_t> bytes{0x00, 0xA4, 0x0F, 0xFF};
    EXPECT_EQ(hexUpper(bytes), "00A40FFF");
    EXPECT_EQ(hexUpper(std::vector<uint8_t>{}), "");
    EXPECT_EQ(list({"Virtual PCD 00 00", "Virtual PCD 00 01"}), "[Virtual PCD 00 00 Virtual PCD 00 01]");
    EXPECT_EQ(list({}), "[]");
    EXPECT_STREQ(boolean(true), "true");
    EXPECT_EQ(error(""), "<nil>");
    EXPECT_EQ(error("Timeout"), "Timeout");
}

}  // namespace
}  // namespace corvane::logfmt
