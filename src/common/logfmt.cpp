#include "common/logfmt.h"

#include "common/unicode.h"
#include "common/utf8.h"

namespace corvane::logfmt {

namespace {
constexpr char kHexL[] = "0123456789abcdef";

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
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (unicode::printable(static_cast<char32_t>(cp))) {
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

void appendText(fmt::memory_buffer& out, std::string_view s) {
    auto hex2 = [&](unsigned v) {
        out.push_back(kHexL[(v >> 4) & 0xF]);
        out.push_back(kHexL[v & 0xF]);
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\n':
                    out.append(std::string_view("\\n"));
                    break;
                case '\r':
                    out.append(std::string_view("\\r"));
                    break;
                case '\t':
                    out.append(std::string_view("\\t"));
                    break;
                default:
                    out.append(std::string_view("\\x"));
                    hex2(c);
                    break;
            }
            ++i;
            continue;
        }
        const utf8::Rune r = utf8::decode(s, i);
        if (r.cp < 0) {
            out.append(std::string_view("\\x"));
            hex2(c);
            i += 1;
            continue;
        }
        if (r.cp <= 0x9F || r.cp == 0x2028 || r.cp == 0x2029) {
            out.append(std::string_view("\\u"));
            hex2(static_cast<unsigned>(r.cp) >> 8);
            hex2(static_cast<unsigned>(r.cp));
        } else {
            out.append(s.substr(i, r.width));
        }
        i += r.width;
    }
}

std::string escaped(std::string_view s) {
    fmt::memory_buffer buf;
    appendText(buf, s);
    return std::string(buf.data(), buf.size());
}

namespace {
// Where the data field of a command lies: [begin, end). A command whose
// lengths do not add up hides everything after its header.
bool dataField(std::span<const uint8_t> c, std::size_t& begin, std::size_t& end) {
    if (c.size() <= 5) return false;  // header, with Le at most
    if (c[4] != 0) {
        begin = 5;
        end = 5 + c[4];
    } else if (c.size() > 7) {
        begin = 7;
        end = 7 + ((std::size_t{c[5]} << 8) | c[6]);
    } else {
        begin = 4;
        end = c.size();
    }
    if (end > c.size() || end == begin) {
        begin = 4;
        end = c.size();
    }
    return true;
}
}  // namespace

bool secretField(std::span<const uint8_t> command, std::size_t& begin, std::size_t& end) {
    if (command.size() < 4) return false;
    const uint8_t ins = command[1];
    return (ins == 0x20 || ins == 0x24 || ins == 0x2C) && dataField(command, begin, end);
}

bool carriesSecret(std::span<const uint8_t> command) {
    std::size_t b, e;
    return secretField(command, b, e);
}

std::string apdu(std::span<const uint8_t> command) {
    return fmt::format("{}", logfmt::command(command));
}

std::string hexUpper(std::span<const uint8_t> bytes) {
    return fmt::format("{}", hex(bytes));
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
