#include "common/logfmt.h"

#include "common/unicode.h"
#include "common/utf8.h"

namespace corvane::logfmt {

namespace {
constexpr char kHexL[] = "0123456789abcdef";

template <class Out>
void hexDigits(Out& out, uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(kHexL[(v >> shift) & 0xF]);
}

// The escape of a code point that does not print: \xNN in ASCII, \uNNNN in
// the BMP, \UNNNNNNNN above it.
template <class Out>
void escapeCode(Out& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back('\\');
        out.push_back('x');
        hexDigits(out, cp, 2);
    } else if (cp < 0x10000) {
        out.push_back('\\');
        out.push_back('u');
        hexDigits(out, cp, 4);
    } else {
        out.push_back('\\');
        out.push_back('U');
        hexDigits(out, cp, 8);
    }
}

template <class Out>
void appendView(Out& out, std::string_view v) {
    out.append(v.data(), v.data() + v.size());
}

// The part of s that is written: all of it within the bound, else the whole
// characters of its first kTextBound bytes.
std::string_view shown(std::string_view s) {
    if (s.size() <= kTextBound) return s;
    std::size_t i = 0;
    while (i < kTextBound) {
        const utf8::Rune r = utf8::decode(s, i);
        if (i + r.width > kTextBound) break;
        i += r.width;
    }
    return s.substr(0, i);
}

// What stands after a text cut at the bound: its whole length.
template <class Out>
void appendCut(Out& out, std::string_view s) {
    if (s.size() <= kTextBound) return;
    fmt::format_to(std::back_inserter(out), "\xE2\x80\xA6({} bytes)", s.size());
}

// Every character that is not printable escaped; with quoting, also quotes
// and backslashes, and controls by their C names.
template <class Out>
void escape(Out& out, std::string_view s, bool quoting) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && (!quoting || (c != '"' && c != '\\'))) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const utf8::Rune r = utf8::decode(s, i);
        if (r.cp < 0) {
            out.push_back('\\');  // a byte that is not UTF-8
            out.push_back('x');
            hexDigits(out, c, 2);
            ++i;
            continue;
        }
        std::string_view named;
        switch (r.cp) {
            case '\n':
                named = "\\n";
                break;
            case '\r':
                named = "\\r";
                break;
            case '\t':
                named = "\\t";
                break;
            case '"':
                named = "\\\"";
                break;
            case '\\':
                named = "\\\\";
                break;
            case '\a':
                named = quoting ? "\\a" : "";
                break;
            case '\b':
                named = quoting ? "\\b" : "";
                break;
            case '\f':
                named = quoting ? "\\f" : "";
                break;
            case '\v':
                named = quoting ? "\\v" : "";
                break;
            default:
                break;
        }
        if (!named.empty())
            appendView(out, named);
        else if (unicode::printable(static_cast<char32_t>(r.cp)))
            appendView(out, s.substr(i, r.width));
        else
            escapeCode(out, static_cast<uint32_t>(r.cp));
        i += r.width;
    }
}

}  // namespace

std::string quote(std::string_view s) {
    const std::string_view part = shown(s);
    std::string out;
    out.reserve(part.size() + 2);
    out.push_back('"');
    escape(out, part, true);
    out.push_back('"');
    appendCut(out, s);
    return out;
}

void appendText(fmt::memory_buffer& out, std::string_view s) {
    escape(out, shown(s), false);
    appendCut(out, s);
}

std::string escaped(std::string_view s) {
    fmt::memory_buffer buf;
    appendText(buf, s);
    return std::string(buf.data(), buf.size());
}

namespace {
// Where the data field of a command lies: [begin, end), after a short Lc
// (case 3S, or 4S with Le 00) or an extended one (00 and two bytes: 3E, or 4E
// with Le 0000). Commands that carry PINs expect no answer of a set length,
// so a Le that is not zero is taken for data the Lc did not count. A command
// with more than its header and Le whose lengths do not add up has everything
// after its header taken for the field: which bytes are data cannot be told.
bool dataField(std::span<const uint8_t> c, std::size_t& begin, std::size_t& end) {
    const std::size_t n = c.size();
    if (n <= 5) return false;  // the header, with Le at most
    std::size_t lc = 0, leBytes = 0;
    if (c[4] != 0) {
        begin = 5;
        lc = c[4];
        leBytes = 1;
    } else if (n > 7) {
        begin = 7;
        lc = (std::size_t{c[5]} << 8) | c[6];
        leBytes = 2;
    }
    auto zeroLe = [&] {
        for (std::size_t i = begin + lc; i < n; ++i)
            if (c[i] != 0) return false;
        return true;
    };
    if (lc > 0 && (n == begin + lc || (n == begin + lc + leBytes && zeroLe()))) {
        end = begin + lc;
    } else {
        begin = 4;
        end = n;
    }
    return true;
}

bool pinIns(uint8_t ins) {
    switch (ins) {
        case 0x20:  // VERIFY
        case 0x21:
        case 0x24:  // CHANGE REFERENCE DATA
        case 0x25:
        case 0x26:  // DISABLE VERIFICATION REQUIREMENT
        case 0x28:  // ENABLE VERIFICATION REQUIREMENT
        case 0x2C:  // RESET RETRY COUNTER
        case 0x2D:
        case 0xC2:  // ENVELOPE: may carry any of these
        case 0xC3:
            return true;
        default:
            return false;
    }
}
}  // namespace

bool secretField(std::span<const uint8_t> command, std::size_t& begin, std::size_t& end) {
    return command.size() >= 4 && pinIns(command[1]) && dataField(command, begin, end);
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
