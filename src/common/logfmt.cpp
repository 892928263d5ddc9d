#include "common/logfmt.h"

#include <algorithm>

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

// What stands after a text that was cut: its whole length.
template <class Out>
void appendCut(Out& out, std::size_t written, std::string_view s) {
    if (written == s.size()) return;
    fmt::format_to(std::back_inserter(out), "\xE2\x80\xA6({} bytes)", s.size());
}

// A character's form in a line, at most ten bytes.
struct Piece {
    char data[12];
    std::size_t n = 0;
    void push_back(char c) { data[n++] = c; }
    void append(const char* b, const char* e) {
        while (b != e) data[n++] = *b++;
    }
};

// Every character that is not printable escaped; with quoting, also quotes
// and backslashes, and controls by their C names. At most kTextBound bytes
// are written, in whole characters and escapes, so that the bound holds for
// what reaches the line. The bytes of s written come back.
template <class Out>
std::size_t escape(Out& out, std::string_view s, bool quoting) {
    std::size_t room = kTextBound;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && (!quoting || (c != '"' && c != '\\'))) {
            if (room == 0) break;
            out.push_back(static_cast<char>(c));
            --room;
            ++i;
            continue;
        }
        Piece piece;
        std::size_t width = 1;
        const utf8::Rune r = utf8::decode(s, i);
        if (r.cp < 0) {
            piece.push_back('\\');  // a byte that is not UTF-8
            piece.push_back('x');
            hexDigits(piece, c, 2);
        } else {
            width = r.width;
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
                appendView(piece, named);
            else if (unicode::printable(static_cast<char32_t>(r.cp)))
                appendView(piece, s.substr(i, r.width));
            else
                escapeCode(piece, static_cast<uint32_t>(r.cp));
        }
        if (piece.n > room) break;
        appendView(out, std::string_view(piece.data, piece.n));
        room -= piece.n;
        i += width;
    }
    return i;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(std::min(s.size(), kTextBound) + 2);
    out.push_back('"');
    const std::size_t written = escape(out, s, true);
    out.push_back('"');
    appendCut(out, written, s);
    return out;
}

void appendText(fmt::memory_buffer& out, std::string_view s) {
    const std::size_t written = escape(out, s, false);
    appendCut(out, written, s);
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

bool hiddenSpan(const Command& c, std::size_t& begin, std::size_t& end) {
    const std::size_t n = c.bytes.size();
    const std::size_t alsoEnd = std::min(c.also.end, n);
    const bool also = c.also.begin < alsoEnd;
    if (!secretField(c.bytes, begin, end)) {
        if (!also) return false;
        begin = c.also.begin;
        end = alsoEnd;
        return true;
    }
    if (also) {
        begin = std::min(begin, c.also.begin);
        end = std::max(end, alsoEnd);
    }
    return true;
}

std::string apdu(std::span<const uint8_t> command, Hidden also) {
    return fmt::format("{}", logfmt::command(command, also));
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
