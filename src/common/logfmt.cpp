#include "common/logfmt.h"

#include "common/utf8.h"

namespace corvane::logfmt {

namespace {
constexpr char kHexU[] = "0123456789ABCDEF";
constexpr char kHexL[] = "0123456789abcdef";

bool printable(int32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp <= 0xA0) return false;
    if (cp == 0xAD) return false;
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
    return true;
}
}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        utf8::Rune r = utf8::decode(s, i);
        if (r.cp < 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(kHexL[b >> 4]);
            out.push_back(kHexL[b & 0xF]);
            i += 1;
            continue;
        }
        i += r.width;
        const int32_t cp = r.cp;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (printable(cp)) {
            utf8::append(out, cp);
        } else if (cp < 0x80) {
            out += "\\x";
            out.push_back(kHexL[cp >> 4]);
            out.push_back(kHexL[cp & 0xF]);
        } else if (cp < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexL[(cp >> shift) & 0xF]);
        } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexL[(cp >> shift) & 0xF]);
        }
    }
    out.push_back('"');
    return out;
}

std::string hexUpper(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHexU[b >> 4]);
        out.push_back(kHexU[b & 0xF]);
    }
    return out;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(' ');
        out += items[i];
    }
    out.push_back(']');
    return out;
}

}  // namespace corvane::logfmt
