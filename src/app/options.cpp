#include "app/options.h"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/logfmt.h"

namespace corvane::app {

namespace {

// Decides how an option's value is parsed and which word the usage text shows; Bool alone can go
// without a value.
enum class Kind { Bool, String, Int, Duration };

// An entry is tied to its setting by name in setBool or setValue, so a new one needs a branch
// there too, or its value is accepted and dropped. Durations are the exception: they go to
// idleTimeoutNs whatever the name.
struct OptionDef {
    std::string_view name;
    Kind kind;
    std::string_view help;
    // Display text only: changing it changes no default.
    std::string_view defaultPart;  // what follows the help text, already formatted
};

// Listed in byte order of name, the order of the usage text.
constexpr std::array<OptionDef, 14> kOptions{{
    {"allow-control", Kind::String,
     "Comma-separated reader control codes allowed besides the feature query and the PIN-pad "
     "features a reader reports (decimal or 0x hex; each one reaches the reader's driver as sent)",
     ""},
    {"allowed-origins", Kind::String,
     "Comma-separated browser origins allowed besides loopback pages (* for any)", ""},
    {"debug", Kind::Bool, "Enable debug logging", ""},
    {"ephemeral", Kind::Bool, "Exit when last client disconnects", ""},
    {"host", Kind::String,
     "Address to listen on (localhost for loopback only, empty for all addresses)",
     " (default \"localhost\")"},
    {"idle-timeout", Kind::Duration, "Idle timeout before exit (ephemeral mode)",
     " (default 5m0s)"},
    {"io-threads", Kind::Int,
     "Threads that serve the network, from 1 to 256, all from the start (in real mode a "
     "connection with a card reader has a thread of its own besides)",
     " (default: 2, and one more for every 2 connections they serve, up to one per processor "
     "the service may use)"},
    {"mock", Kind::Bool, "Enable mock mode (default: false, use real PC/SC)", ""},
    {"mock-cards", Kind::String,
     "Card script (JSON) of simulated readers and cards that answer from its tables; implies "
     "-mock (docs/virtual-cards.md)",
     ""},
    {"pcsc-contexts", Kind::Int,
     "PC/SC contexts the service may hold at once, from 1 to 1024 (pcscd serves 200 clients by "
     "default, for every program)",
     " (default 64)"},
    {"pin-threads", Kind::Bool,
     "Keep each I/O thread to a processor of its own (a busy program on that processor then "
     "delays its connections)",
     ""},
    {"port", Kind::String, "Port to listen on (empty for auto)", ""},
    {"reader-index", Kind::Int,
     "Target PC/SC reader index (optional, default -1 for first available)", " (default -1)"},
    {"token", Kind::String, "Authentication token (empty for no auth)", ""},
}};

// Exact, case-sensitive match; the pointer leads into the constant table, so it stays valid, and
// null means no such option.
const OptionDef* findOption(std::string_view name) {
    for (const auto& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

const char* kindWord(Kind k) {
    switch (k) {
        case Kind::String:
            return "string";
        case Kind::Int:
            return "int";
        case Kind::Duration:
            return "duration";
        case Kind::Bool:
            break;
    }
    return "";
}

// Takes letters of either case as 10 to 35 and leaves the limit to the base: 'f' is 15, good in
// base 16 and refused in base 8.
bool digitOk(char c, int base) {
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        v = c - 'A' + 10;
    else
        return false;
    return v < base;
}

// Underscores must separate digits, and only appear in literals with a base prefix.
bool underscoreOk(std::string_view s) {
    // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
    // for an underscore, '!' for anything else. So 0x_1F passes, while 0x1__F and 0x1F_ fail.
    // Requiring the prefix is left to parseInt64, as 1_000 would pass here.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'b' || p == 'o' || p == 'x') {
            hex = p == 'x';
            i = 2;
            saw = '0';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// Accepts these exact spellings only: "yes" or "tRUE" is refused, and out then keeps its value.
bool parseBool(std::string_view s, bool& out) {
    static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes)
        if (s == y) return out = true, true;
    for (auto n : no)
        if (s == n) return out = false, true;
    return false;
}

// The base comes from the prefix: 0x1F is 31, 0b101 is 5, and a bare leading zero means octal, so
// 010 is 8. On failure out is untouched and err tells malformed text from a value out of range.
// After a success err still holds "parse error", so callers must go by the return value.
bool parseInt64(std::string_view s0, int64_t& out, std::string& err) {
    err = "parse error";
    std::string_view s = s0;
    if (s.empty()) return false;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    if (!s.empty() && s[0] == '0') {
        if (s.size() >= 2 && (s[1] | 0x20) == 'x') {
            base = 16, s.remove_prefix(2), prefixed = true;
        } else if (s.size() >= 2 && (s[1] | 0x20) == 'o') {
            base = 8, s.remove_prefix(2), prefixed = true;
        } else if (s.size() >= 2 && (s[1] | 0x20) == 'b') {
            base = 2, s.remove_prefix(2), prefixed = true;
        } else {
            base = 8, s.remove_prefix(1), prefixed = true;
            if (s.empty()) return out = 0, true;  // "0"
        }
    }
    if (s.empty()) return false;
    bool sawUnderscore = false;
    unsigned __int128 v = 0;
    bool overflow = false;
    for (char c : s) {
        // Without a prefix the underscore goes on to digitOk, which refuses it.
        if (c == '_' && prefixed) {
            sawUnderscore = true;
            continue;
        }
        if (!digitOk(c, base)) return false;
        int d = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) - 'a' + 10);
        // Once too large, the value stops growing but later characters are still checked, so
        // malformed text is reported as such rather than as out of range.
        if (!overflow) {
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            if (v > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
        }
    }
    // Needs the original text, since the prefix is already gone from s.
    if (sawUnderscore && !underscoreOk(s0)) return false;
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is not.
    const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                        : (static_cast<unsigned __int128>(1) << 63) - 1;
    if (overflow || v > limit) {
        err = "value out of range";
        return false;
    }
    // Negated in 128 bits because 2^63 has no positive int64_t form.
    out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return true;
}

namespace {

// The nanoseconds of a unit, or 0 for a text that names none.
uint64_t unitNs(std::string_view unit) {
    if (unit == "ns") return 1;
    // Microseconds may be written with u, the micro sign or the Greek letter mu, the last two in
    // UTF-8.
    if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
    if (unit == "ms") return 1000000;
    if (unit == "s") return 1000000000;
    if (unit == "m") return 60ULL * 1000000000;
    if (unit == "h") return 3600ULL * 1000000000;
    return 0;
}

// One term of a duration, a number with an optional fraction and its unit,
// taken off the front of s; false when s does not begin with one or it is
// out of range.
bool durationTerm(std::string_view& s, uint64_t& outNs) {
    // Reads s[0] without a length check, so the caller must pass a non-empty s.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    uint64_t whole = 0;
    bool pre = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Checked before multiplying so that the product cannot wrap. The bound is 2^63 rather
        // than 2^63 - 1 because a negative duration may reach it.
        if (whole > (UINT64_C(1) << 63) / 10) return false;
        whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
        if (whole > (UINT64_C(1) << 63)) return false;
        pre = true;
    }
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
        s.remove_prefix(1);
        bool fracOverflow = false;
        for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            post = true;
            // Digits past what the fraction can hold are read and dropped.
            if (fracOverflow || frac > (UINT64_C(1) << 63) / 10) {
                fracOverflow = true;
                continue;
            }
            frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
        }
        s.remove_prefix(i);
    }
    if (!pre && !post) return false;
    // The unit runs up to the next digit or dot, so in 1h30m the first one is h.
    for (i = 0; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    const uint64_t mult = i == 0 ? 0 : unitNs(s.substr(0, i));  // a unit is required
    if (mult == 0) return false;
    s.remove_prefix(i);
    if (whole > (UINT64_C(1) << 63) / mult) return false;
    uint64_t v = whole * mult;
    if (frac > 0) {
        // For 1.5h, frac is 5 and scale is 10, which adds 5 * 360000000000 ns to the whole hour
        // and gives 5400000000000 ns. Anything below a nanosecond is cut off.
        v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
        if (v > (UINT64_C(1) << 63)) return false;
    }
    outNs = v;
    return true;
}

}  // namespace

// Adds up the terms: 1h30m is 3600 s plus 1800 s. Only zero may lack a unit, so 5 is refused, and
// a sign is taken once, at the front. A failure leaves outNs as it was.
bool parseDuration(std::string_view s, int64_t& outNs) {
    // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, or "0".
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return outNs = 0, true;
    if (s.empty()) return false;
    uint64_t total = 0;
    while (!s.empty()) {
        uint64_t term = 0;
        if (!durationTerm(s, term)) return false;
        total += term;
        if (total > (UINT64_C(1) << 63)) return false;
    }
    if (neg) {
        outNs = static_cast<int64_t>(-static_cast<__int128>(total));
        return true;
    }
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    outNs = static_cast<int64_t>(total);
    return true;
}

// Gives entries such as "  -port string" with the help on an indented line below; a Bool entry
// shows only its name.
std::string usageText(std::string_view programName) {
    std::string out = fmt::format("Usage of {}:\n", programName);
    for (const auto& o : kOptions) {
        out += "  -";
        out += o.name;
        if (o.kind != Kind::Bool) {
            out.push_back(' ');
            out += kindWord(o.kind);
        }
        out += "\n    \t";
        out += o.help;
        out += o.defaultPart;
        out.push_back('\n');
    }
    return out;
}

std::string versionLine() {
    return fmt::format("corvane {}\n", CORVANE_VERSION);
}

// Reads "0x10, 32" as 16 and 32, trimming blanks around each item. An empty list is refused, as is
// an empty item before a comma. Since out is cleared first and filled along the way, a failure can
// leave the items before the bad one in it.
bool parseCodeList(std::string_view s, std::vector<uint32_t>& out) {
    out.clear();
    while (!s.empty()) {
        const std::size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::string err;
        int64_t n = 0;
        // A sign is refused here because parseInt64 would take it; with the upper bound, the cast
        // to 32 bits then loses nothing.
        if (item.empty() || item.front() == '-' || item.front() == '+' ||
            !parseInt64(item, n, err) || n > int64_t{0xFFFFFFFF})
            return false;
        out.push_back(static_cast<uint32_t>(n));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return !out.empty();
}

namespace {

// Stores a boolean option's value.
void setBool(std::string_view name, bool b, Options& opts) {
    if (name == "debug") opts.debug = b;
    if (name == "ephemeral") opts.ephemeral = b;
    if (name == "mock") opts.mock = b;
    if (name == "pin-threads") opts.pinThreads = b;
}

// Stores a value-taking option's value; the message line when it is refused.
std::optional<std::string> setValue(const OptionDef& def, const std::string& name,
                                    const std::string& value, Options& opts) {
    switch (def.kind) {
        case Kind::String:
            // parseCodeList writes straight into opts, so a repeated option replaces the list
            // instead of adding to it.
            if (name == "allow-control" && !parseCodeList(value, opts.allowControl))
                return fmt::format("invalid value {} for flag -{}: not a list of control codes",
                                   logfmt::quote(value), name);
            if (name == "allowed-origins") opts.allowedOrigins = value;
            if (name == "host") opts.host = value;
            if (name == "mock-cards") opts.mockCards = value;
            if (name == "port") opts.port = value;
            if (name == "token") opts.token = value;
            break;
        case Kind::Int: {
            std::string err;
            int64_t n = 0;
            if (!parseInt64(value, n, err))
                return fmt::format("invalid value {} for flag -{}: {}", logfmt::quote(value), name,
                                   err);
            if (name == "reader-index") opts.readerIndex = n;
            if (name == "pcsc-contexts") {
                // Compared as int64_t before the cast, so that a large value cannot shrink into
                // the range.
                if (n < 1 || n > 1024)
                    return fmt::format("invalid value {} for flag -{}: not from 1 to 1024",
                                       logfmt::quote(value), name);
                opts.pcscContexts = static_cast<int>(n);
            }
            if (name == "io-threads") {
                if (n < 1 || n > 256)
                    return fmt::format("invalid value {} for flag -{}: not from 1 to 256",
                                       logfmt::quote(value), name);
                opts.ioThreads = static_cast<unsigned>(n);
            }
            break;
        }
        case Kind::Duration:
            if (!parseDuration(value, opts.idleTimeoutNs))
                return fmt::format("invalid value {} for flag -{}: parse error",
                                   logfmt::quote(value), name);
            break;
        case Kind::Bool:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Stops at the first argument that is not an option, at a lone "-" or just after "--", and ignores
// what follows. Help, version and a bad argument return at once, without reading the rest.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, std::string_view programName,
                              Options& opts) {
    auto bad = [&](std::string message) {
        return ParseOutcome{ParseOutcome::Kind::Bad, message + "\n" + usageText(programName)};
    };
    std::size_t k = 0;
    while (k < args.size()) {
        const std::string& s = args[k];
        if (s.size() < 2 || s[0] != '-') break;
        const std::size_t dashes = s[1] == '-' ? 2 : 1;
        if (s == "--") {
            ++k;
            break;
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return bad(fmt::format("bad flag syntax: {}", s));
        ++k;
        std::optional<std::string> value;
        // Splits at the first '=': -port=8080 gives port and 8080, and -token= gives an empty
        // value, which still counts as given.
        if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionDef* def = findOption(name);
        if (!def) {
            // Requests rather than settings, so not in the table: like help,
            // the version is not listed in the usage text.
            if (name == "help" || name == "h")
                return ParseOutcome{ParseOutcome::Kind::Help, usageText(programName)};
            if (name == "version") return ParseOutcome{ParseOutcome::Kind::Version, versionLine()};
            return bad(fmt::format("flag provided but not defined: -{}", name));
        }
        if (def->kind == Kind::Bool) {
            // A switch never takes the next argument: in "-mock false" the word false ends the
            // parsing and mock is on, while -mock=false turns it off.
            bool b = true;
            if (value && !parseBool(*value, b))
                return bad(fmt::format("invalid boolean value {} for -{}: parse error",
                                       logfmt::quote(*value), name));
            setBool(name, b, opts);
            continue;
        }
        // A value-taking option takes the next argument whatever it looks like.
        if (!value && k < args.size()) value = args[k++];
        if (!value) return bad(fmt::format("flag needs an argument: -{}", name));
        if (auto refused = setValue(*def, name, *value, opts)) return bad(*refused);
    }
    return ParseOutcome{};
}

}  // namespace corvane::app
