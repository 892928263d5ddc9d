/*
 * Turns bytes into base64 text and back, and hexadecimal text into bytes. Both decoders empty the
 * caller's vector first and report failure by their return value. hexDecode checks the whole text
 * before it converts, so a failure leaves the vector empty, while base64Decode converts four
 * characters at a time and may fail with earlier bytes already in it. Nothing is shared between
 * calls.
 */
#include "common/codec.h"

#include <fmt/format.h>

namespace corvane::codec {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The character at offset i, shown so that a log line stays one line.
std::string invalidDigit(std::string_view text, std::size_t i) {
    // Where char is signed, a byte such as 0xE9 would be negative; unsigned, it fails the range
    // test and prints as 0xE9.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x21 && c < 0x7F)
        return fmt::format("invalid hex digit '{}' at offset {}", text[i], i);
    return fmt::format("invalid hex digit 0x{:02X} at offset {}", c, i);
}
}  // namespace

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string base64Encode(std::span<const uint8_t> in) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, which gives
        // 19, 22, 5, 46 and so "TWFu".
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (in.size() - i == 1) {
        // The second digit holds the byte's last two bits and four zero bits: "M" (0x4D) becomes
        // "TQ==".
        uint32_t v = uint32_t{in[i]} << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (in.size() - i == 2) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

bool base64Decode(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') s.push_back(c);
    // Empty text passes and decodes to no bytes.
    if (s.size() % 4 != 0) return false;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only in the last quantum, as its last one or two characters.
                if (i + 4 != s.size() || k < 2) return false;
                ++pad;
                v[k] = 0;
                continue;
            }
            // A digit after padding fails, as in "AB=C".
            if (pad) return false;
            v[k] = b64Value(c);
            if (v[k] < 0) return false;
        }
        uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out.push_back(static_cast<uint8_t>(n >> 16));
        // Each "=" takes one byte off the three: "TQ==" has pad 2 and yields just 0x4D.
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return true;
}

bool hexDecode(std::string_view text, std::vector<uint8_t>& out, std::string& err) {
    out.clear();
    out.reserve(text.size() / 2);
    // Runs before the length test, so "abx" is reported for its "x" and not for its odd length.
    // The conversion below relies on both checks, as hexDigit's -1 would corrupt a byte.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (hexDigit(text[i]) < 0) return err = invalidDigit(text, i), false;
    if (text.size() % 2 == 1) {
        err = fmt::format("odd number of hex digits ({})", text.size());
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
    return true;
}

}  // namespace corvane::codec
