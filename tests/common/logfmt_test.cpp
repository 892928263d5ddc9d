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

// Bytes hidden besides a command's own field (another reading's secret):
// alone, or with the field as one redaction from the first to the last byte
// either hides; never past the command's end.
TEST(LogFormat, BytesHiddenBesidesTheFieldJoinIt) {
    using B = std::vector<uint8_t>;
    const B select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const B verify{0x00, 0x20, 0x00, 0x81, 0x02, '1', '2', 0x00};
    struct Case {
        const char* label;
        const B& apdu;
        Hidden also;
        std::string want;
    };
    const Case cases[] = {
        {"nothing besides", select, {}, "00A40400023F00"},
        {"alone", select, {5, 7}, "00A4040002<redacted 2 bytes>"},
        {"alone, past the end", select, {5, 100}, "00A4040002<redacted 2 bytes>"},
        {"before the field", verify, {2, 3}, "0020<redacted 5 bytes>00"},
        {"after the field", verify, {6, 8}, "0020008102<redacted 3 bytes>"},
        {"inside the field", verify, {5, 6}, "0020008102<redacted 2 bytes>00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(apdu(c.apdu, c.also), c.want);
        EXPECT_EQ(fmt::format("{}", command(c.apdu, c.also)), c.want);
    }
}

// Characters that print nothing or reorder what is shown would let a client
// make one line read as another: every one that does not print is escaped,
// in a client's text as in %q.
TEST(LogFormat, WhatDoesNotPrintIsEscaped) {
    struct Case {
        const char* label;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"right-to-left override",
         "ab\xE2\x80\xAE"
         "cd",
         R"(ab\u202ecd)"},
        {"left-to-right embedding", "\xE2\x80\xAA", R"(\u202a)"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
         R"(\u2066\u2067\u2068\u2069)"},
        {"marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", R"(\u200e\u200f\u061c)"},
        {"zero width space and joiner",
         "a\xE2\x80\x8B"
         "b\xE2\x80\x8D",
         R"(a\u200bb\u200d)"},
        {"byte order mark", "\xEF\xBB\xBFname", R"(\ufeffname)"},
        {"word joiner, soft hyphen", "\xE2\x81\xA0\xC2\xAD", R"(\u2060\u00ad)"},
        {"no-break and ideographic space", "\xC2\xA0\xE3\x80\x80", R"(\u00a0\u3000)"},
        {"private use", "\xEE\x80\x80", R"(\ue000)"},
        {"tag characters, astral", "\xF3\xA0\x80\x81\xF3\xA0\x81\xA1", R"(\U000e0001\U000e0061)"},
        {"unassigned astral", "\xF1\x90\x80\x80", R"(\U00050000)"},
        {"controls", std::string("\x01\x1b\x7f", 3), R"(\x01\x1b\x7f)"},
        {"C1 controls", "\xC2\x80\xC2\x9F", R"(\u0080\u009f)"},
        {"separators", "\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
        {"truncated sequence", "a\xE2\x80", R"(a\xe2\x80)"},
        {"overlong", "\xC0\xAF", R"(\xc0\xaf)"},
        {"encoded surrogate", "\xED\xA0\x80", R"(\xed\xa0\x80)"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        {"what prints stays",
         "Gr\xC3\xBC\xC3\x9F \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80",
         "Gr\xC3\xBC\xC3\x9F \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(escaped(c.in), c.want);
        EXPECT_EQ(quote(c.in), "\"" + c.want + "\"");
    }
}

// A text is written whole while what it writes stays within the bound; past
// it, the first kTextBound bytes of what it writes, in whole characters and
// escapes, then its length.
TEST(LogFormat, LongTextsAreCut) {
    const std::string k(kTextBound, 'a');
    struct Case {
        const char* label;
        std::string in;
        std::string text;  // as escaped() writes it
    };
    const Case cases[] = {
        {"at the bound", k, k},
        {"one past", k + "b", k + "\xE2\x80\xA6(1025 bytes)"},
        {"a mebibyte", std::string(1 << 20, 'a'), k + "\xE2\x80\xA6(1048576 bytes)"},
        // A character across the bound goes whole, not as bytes.
        {"cut inside a character", std::string(kTextBound - 1, 'a') + "\xC3\xA9" + "xyz",
         std::string(kTextBound - 1, 'a') + "\xE2\x80\xA6(1028 bytes)"},
        // The bound counts what is written, escapes included: a text of
        // control characters makes no longer a line than any other.
        {"escaped characters", std::string(kTextBound + 1, '\n'),
         [] {
             std::string s;
             for (std::size_t i = 0; i < kTextBound / 2; ++i) s += "\\n";
             return s + "\xE2\x80\xA6(1025 bytes)";
         }()},
        // An escape that would cross the bound goes whole or not at all.
        {"escape across the bound", std::string(kTextBound - 1, 'a') + "\x01",
         std::string(kTextBound - 1, 'a') + "\xE2\x80\xA6(1024 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(escaped(c.in), c.text);
        EXPECT_EQ(fmt::format("{}", text(c.in)), c.text);
    }
    EXPECT_EQ(quote(k + "bc"), "\"" + k + "\"\xE2\x80\xA6(1026 bytes)");
    EXPECT_EQ(quote(k), "\"" + k + "\"");
    // A 16 MiB text makes a line of about the bound.
    const std::string huge(16 << 20, '"');
    EXPECT_LT(escaped(huge).size(), kTextBound + 32);
    EXPECT_LT(quote(huge).size(), 2 * kTextBound + 32);
}

// Every command that can carry a PIN, in every form of its lengths: the data
// field is hidden where the lengths add up, everything after the header
// where they do not. Other commands show whole in the same forms.
TEST(LogFormat, PinDataIsRedactedInEveryForm) {
    using B = std::vector<uint8_t>;
    const B pin{'1', '2', '3', '4'};
    const B pin8{'1', '2', '3', '4', '5', '6', '7', '8'};
    auto cat = [](std::initializer_list<B> parts) {
        B out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Form {
        const char* label;
        B rest;            // after the header
        std::string want;  // after the header, for a command that can carry a PIN
    };
    const Form forms[] = {
        {"short", cat({{0x04}, pin}), "04<redacted 4 bytes>"},
        {"short with Le", cat({{0x04}, pin, {0x00}}), "04<redacted 4 bytes>00"},
        {"extended", cat({{0x00, 0x00, 0x04}, pin}), "000004<redacted 4 bytes>"},
        {"extended with Le", cat({{0x00, 0x00, 0x04}, pin, {0x00, 0x00}}),
         "000004<redacted 4 bytes>0000"},
        {"Lc below the data", cat({{0x06}, pin8}), "<redacted 9 bytes>"},
        // One byte past Lc's data reads as Le; a PIN's last digit is not 00.
        {"Lc below the data by one", cat({{0x07}, pin8}), "<redacted 9 bytes>"},
        {"short with a Le that is not zero", cat({{0x04}, pin, {0x10}}), "<redacted 6 bytes>"},
        {"extended with a Le that is not zero", cat({{0x00, 0x00, 0x04}, pin, {0x00, 0x10}}),
         "<redacted 9 bytes>"},
        {"Lc past the data", cat({{0x09}, pin}), "<redacted 5 bytes>"},
        {"extended Lc below the data", cat({{0x00, 0x00, 0x02}, pin}), "<redacted 7 bytes>"},
        {"extended Lc past the data", cat({{0x00, 0x01, 0x00}, pin}), "<redacted 7 bytes>"},
        {"extended Lc of zero", cat({{0x00, 0x00, 0x00}, pin}), "<redacted 7 bytes>"},
        {"no Lc, data after a zero", cat({{0x00}, pin}), "<redacted 5 bytes>"},
        {"Le only", {0x00}, "00"},
        {"header only", {}, ""},
    };
    for (uint8_t ins : {0x20, 0x21, 0x24, 0x25, 0x26, 0x28, 0x2C, 0x2D, 0xC2, 0xC3}) {
        for (const auto& f : forms) {
            SCOPED_TRACE(fmt::format("INS {:02X}, {}", ins, f.label));
            const B cmd = cat({{0x00, ins, 0x00, 0x81}, f.rest});
            const std::string shown = apdu(cmd);
            EXPECT_EQ(shown, fmt::format("00{:02X}0081", ins) + f.want);
            EXPECT_EQ(shown.find("3132"), std::string::npos);
            EXPECT_EQ(carriesSecret(cmd), f.rest.size() > 1);
        }
    }
    for (uint8_t ins : {0xA4, 0xB0, 0x22, 0xCA, 0x82}) {
        for (const auto& f : forms) {
            SCOPED_TRACE(fmt::format("INS {:02X}, {}", ins, f.label));
            const B cmd = cat({{0x00, ins, 0x00, 0x81}, f.rest});
            EXPECT_EQ(apdu(cmd), hexUpper(cmd));
        }
    }
    // An ENVELOPE carries a whole VERIFY as its data.
    const B verify = cat({{0x00, 0x20, 0x00, 0x81, 0x04}, pin});
    EXPECT_EQ(apdu(cat({{0x00, 0xC2, 0x00, 0x00, 0x09}, verify})), "00C2000009<redacted 9 bytes>");
    EXPECT_EQ(apdu(cat({{0x00, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x09}, verify, {0x00, 0x00}})),
              "00C30000000009<redacted 9 bytes>0000");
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
