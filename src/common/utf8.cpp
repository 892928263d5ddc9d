/*
 * Decodes, checks, writes and repairs UTF-8 by hand. decode() holds the rules for what is well
 * formed, and valid() and sanitize() step through a text by the width it returns, which is 1 even
 * for a bad byte, so their loops always advance. append() goes the other way, from code point to
 * bytes.
 */
#include "common/utf8.h"

namespace corvane::utf8 {

// The caller keeps i below s.size(), as the first byte is read without a check.
Rune decode(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) return {c0, 1};
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        // The length is tested first, so a sequence cut off by the end of s fails without reading
        // past it.
        return k < left && b(i + k) >= lo && b(i + k) <= hi;
    };
    // C0 and C1 are left out: they could only spell ASCII in two bytes. C3 A9 gives 3 << 6 | 0x29,
    // which is 0xE9.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {static_cast<int32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
        return {-1, 1};
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        // After E0 a lower second byte would be an overlong form; after ED a higher one would be a
        // surrogate, D800 to DFFF.
        unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2))
            return {static_cast<int32_t>(((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) |
                                         (b(i + 2) & 0x3F)),
                    3};
        return {-1, 1};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        // The same for four bytes: F0 must reach 0x10000, and F4 must not pass 0x10FFFF.
        unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {static_cast<int32_t>(((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                                         ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F)),
                    4};
        return {-1, 1};
    }
    return {-1, 1};
}

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Rune r = decode(s, i);
        if (r.cp < 0) return false;
        i += r.width;
    }
    return true;
}

void append(std::string& out, int32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // 0x20AC becomes E2 82 AC: its top four bits, then six, then six.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string sanitize(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    // Only a first guess: each bad byte grows from one byte to three.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decode(s, i);
        if (r.cp < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(i, r.width));
        i += r.width;
    }
    return out;
}

}  // namespace corvane::utf8
