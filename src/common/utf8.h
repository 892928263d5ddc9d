#pragma once
// UTF-8 helpers shared by the JSON reader, the JSON writer and log quoting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// Decodes one code point at s[i]. On an invalid or truncated sequence it
// returns -1 and a width of 1, so that each bad byte counts on its own.
struct Rune {
    int32_t cp;
    std::size_t width;
};
Rune decode(std::string_view s, std::size_t i);

// True when every byte of s belongs to a valid UTF-8 sequence.
bool valid(std::string_view s);

// Replaces each byte that is not part of a valid sequence with U+FFFD.
std::string sanitize(std::string_view s);

void append(std::string& out, int32_t cp);

}  // namespace corvane::utf8
