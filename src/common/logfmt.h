#pragma once
// How the placeholders of log formats print: %q quoting, %X hex, %v of lists,
// errors and booleans, and texts that come from clients. Every log line of
// the service is built with these.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvane::logfmt {

// How much of a text is written, escapes included: past it, the first
// kTextBound bytes of what it writes (whole characters and escapes) and then
// its length, as "…(1048576 bytes)", so that no text a client sends can make
// a line much longer than this.
inline constexpr std::size_t kTextBound = 1024;

// %q: a double-quoted string; quotes, backslashes and every character that is
// not printable (unicode::printable) escaped (\a \b \f \n \r \t \v, \xNN for
// bytes that are not UTF-8, \uNNNN and \UNNNNNNNN for the rest). A text that
// writes more than kTextBound is cut there, its length after the closing quote.
std::string quote(std::string_view s);

// A text a client chose (an alias, a card type, a close reason) or a device
// named (a reader), written as it is except for every character that is not
// printable, which could break the line, drive a terminal or reorder what a
// reader sees: \n \r \t, \xNN for other ASCII controls and bytes that are not
// UTF-8, \uNNNN and \UNNNNNNNN for the rest (\u202e, \u2028, \ufeff). Cut at
// kTextBound as quote is.
struct Text {
    std::string_view s;
};
inline Text text(std::string_view s) {
    return {s};
}
void appendText(fmt::memory_buffer& out, std::string_view s);
std::string escaped(std::string_view s);

// %X and %02X of a byte list: upper-case hex, two digits a byte, no
// separators. As an argument of a log line it is written straight into the
// line, with no string of its own.
struct Hex {
    std::span<const uint8_t> bytes;
};
inline Hex hex(std::span<const uint8_t> bytes) {
    return {bytes};
}
std::string hexUpper(std::span<const uint8_t> bytes);

// Bytes of a command to hide besides its own data field, [begin, end): those
// that carry another reading's secret (a text that was hexadecimal as well as
// base64). Empty when begin >= end.
struct Hidden {
    std::size_t begin = 0, end = 0;
};

// A command APDU as %X shows it, except that the data field of every command
// that can carry a PIN is replaced by "<redacted N bytes>": VERIFY, CHANGE
// REFERENCE DATA, DISABLE and ENABLE VERIFICATION REQUIREMENT, RESET RETRY
// COUNTER (INS 20, 21, 24, 25, 26, 28, 2C, 2D) and ENVELOPE (C2, C3), which
// may wrap any of them. A command whose lengths do not add up has everything
// after its header hidden. With also, the bytes from the first hidden to the
// last, of either, are one redaction. Written straight into a line too.
struct Command {
    std::span<const uint8_t> bytes;
    Hidden also{};
};
inline Command command(std::span<const uint8_t> bytes, Hidden also = {}) {
    return {bytes, also};
}
std::string apdu(std::span<const uint8_t> command, Hidden also = {});
// True for a command whose data field apdu() hides.
bool carriesSecret(std::span<const uint8_t> command);
// Where that data field lies, [begin, end), for a command that has one.
bool secretField(std::span<const uint8_t> command, std::size_t& begin, std::size_t& end);
// What a line hides of the command: its own field and also, as one span.
bool hiddenSpan(const Command& c, std::size_t& begin, std::size_t& end);

inline constexpr char kHexDigits[] = "0123456789ABCDEF";
template <class Out>
Out writeHex(std::span<const uint8_t> bytes, Out out) {
    for (uint8_t b : bytes) {
        *out++ = kHexDigits[b >> 4];
        *out++ = kHexDigits[b & 0xF];
    }
    return out;
}

// %v of a list of texts: [a b c].
std::string list(const std::vector<std::string>& items);

// %v of a boolean.
inline const char* boolean(bool b) {
    return b ? "true" : "false";
}

// %v of an error text, where the empty text stands for no error.
inline std::string error(std::string_view text) {
    return text.empty() ? std::string("<nil>") : std::string(text);
}

}  // namespace corvane::logfmt

template <>
struct fmt::formatter<corvane::logfmt::Hex> : fmt::formatter<fmt::string_view> {
    template <class Context>
    auto format(corvane::logfmt::Hex h, Context& ctx) const {
        return corvane::logfmt::writeHex(h.bytes, ctx.out());
    }
};

template <>
struct fmt::formatter<corvane::logfmt::Command> : fmt::formatter<fmt::string_view> {
    template <class Context>
    auto format(corvane::logfmt::Command c, Context& ctx) const {
        std::size_t b, e;
        if (!corvane::logfmt::hiddenSpan(c, b, e))
            return corvane::logfmt::writeHex(c.bytes, ctx.out());
        auto out = corvane::logfmt::writeHex(c.bytes.first(b), ctx.out());
        out = fmt::format_to(out, "<redacted {} bytes>", e - b);
        return corvane::logfmt::writeHex(c.bytes.subspan(e), out);
    }
};

template <>
struct fmt::formatter<corvane::logfmt::Text> : fmt::formatter<fmt::string_view> {
    template <class Context>
    auto format(corvane::logfmt::Text t, Context& ctx) const {
        fmt::memory_buffer buf;
        corvane::logfmt::appendText(buf, t.s);
        return std::copy(buf.begin(), buf.end(), ctx.out());
    }
};
