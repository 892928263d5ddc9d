#pragma once
// Standard base64 (RFC 4648, "=" padding) and hexadecimal codecs.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::codec {

std::string base64Encode(std::span<const uint8_t> bytes);

// Padding is required; CR and LF anywhere are skipped; bits that do not fill
// a byte are ignored. False for any other character or a bad length.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out);

// The value of one hexadecimal digit (either case), or -1.
int hexDigit(char c);

// Two digits a byte, either case, nothing else. On failure err says what was
// wrong and where ("invalid hex digit 'x' at offset 3", "odd number of hex
// digits (5)").
bool hexDecode(std::string_view text, std::vector<uint8_t>& out, std::string& err);

}  // namespace corvane::codec
