/*
 * Checks the base64 and hex codecs against tables of accepted and refused texts, and base64
 * encoding by known pairs and a round trip. Decoded bytes are compared only when a text is
 * accepted; for refused hex the exact error message is compared instead.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

namespace corvane::codec {
namespace {

using Bytes = std::vector<uint8_t>;

// Padding must complete the last group of four, and line breaks are skipped while a space is
// refused. Hex text can pass as base64: "00A40400" has eight valid characters and gives six bytes,
// but "00A4040000" has ten and fails.
TEST(Base64, DecodeTable) {
    struct Case {
        const char* in;
        bool ok;
        Bytes want;
    };
    const Case cases[] = {
        {"", true, {}},
        {"kAA=", true, {0x90, 0x00}},
        {"aoI=", true, {0x6A, 0x82}},
        {"YQA=", true, {0x61, 0x00}},
        {"QQ==", true, {0x41}},
        {"QUJD", true, {0x41, 0x42, 0x43}},
        {"QU\r\nJD\n", true, {0x41, 0x42, 0x43}},
        {"QR==", true, {0x41}},  // bits that do not fill a byte are ignored
        {"00A40400", true, {0xD3, 0x40, 0x38, 0xD3, 0x8D, 0x34}},
        {"QQ=", false, {}},
        {"QQ", false, {}},
        {"Q===", false, {}},
        {"QQ==QQ==", false, {}},
        {"Q=Q=", false, {}},
        {"QU-D", false, {}},
        {"QUJ D", false, {}},
        {"00A4040000", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes out;
        ASSERT_EQ(base64Decode(c.in, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(Base64, EncodeRoundTrip) {
    EXPECT_EQ(base64Encode(Bytes{}), "");
    EXPECT_EQ(base64Encode(Bytes{0x61, 0x00}), "YQA=");
    EXPECT_EQ(base64Encode(Bytes{0x41}), "QQ==");
    EXPECT_EQ(base64Encode(Bytes{0x41, 0x42, 0x43}), "QUJD");
    Bytes all;
    // The counter is an int because a uint8_t could never reach 256. The 256 bytes leave one over
    // after 85 groups of three, so padding is covered too.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    Bytes back;
    ASSERT_TRUE(base64Decode(base64Encode(all), back));
    EXPECT_EQ(back, all);
}

// Offsets in the messages count characters from zero, not bytes: in "00 A4" the space is at offset
// 2 and is shown by its code.
TEST(Hex, DecodeTable) {
    struct Case {
        const char* in;
        bool ok;
        Bytes want;
        const char* err;
    };
    const Case cases[] = {
        {"", true, {}, ""},
        {"00A4040000", true, {0x00, 0xA4, 0x04, 0x00, 0x00}, ""},
        {"00a4", true, {0x00, 0xA4}, ""},
        {"abc", false, {}, "odd number of hex digits (3)"},
        {"xyz", false, {}, "invalid hex digit 'x' at offset 0"},
        {"0g", false, {}, "invalid hex digit 'g' at offset 1"},
        {"00 A4", false, {}, "invalid hex digit 0x20 at offset 2"},
        {"0x00", false, {}, "invalid hex digit 'x' at offset 1"},
        // A bad digit is reported before an odd length, and control bytes never reach the log raw.
        {"00A\n4", false, {}, "invalid hex digit 0x0A at offset 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes out;
        std::string err;
        ASSERT_EQ(hexDecode(c.in, out, err), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        } else {
            EXPECT_EQ(err, c.err);
        }
    }
}

}  // namespace
}  // namespace corvane::codec
