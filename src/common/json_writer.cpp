/*
 * Appends compact JSON to a string the caller owns, after whatever it already holds. appendValue
 * walks a value recursively and passes its strings and numbers to the smaller append functions,
 * while ObjectWriter uses them to write one member at a time. ObjectWriter opens the object when
 * constructed and the caller must end it with close(). After key(), the caller appends exactly one
 * value to the same string.
 */
#include "common/json_writer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvane::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so cp must not exceed 0xFFFF; appendString passes only ASCII
// characters, U+2028 and U+2029.
void appendU(std::string& out, unsigned cp) {
    out += "\\u";
    out.push_back(kHex[(cp >> 12) & 0xF]);
    out.push_back(kHex[(cp >> 8) & 0xF]);
    out.push_back(kHex[(cp >> 4) & 0xF]);
    out.push_back(kHex[cp & 0xF]);
}
}  // namespace

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    std::size_t runStart = 0;
    // Copies the pending unescaped bytes from runStart up to i, so it must run before i moves past
    // the character being escaped. For "a<b" it copies "a" at i = 1, the escape follows, runStart
    // becomes 2, and the last flush copies "b".
    auto flush = [&] { out.append(s.data() + runStart, i - runStart); };
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            utf8::Rune r = utf8::decode(s, i);
            // A negative cp marks invalid input. The two separators are valid in JSON strings but
            // ended a line in older JavaScript string literals.
            if (r.cp < 0 || r.cp == 0x2028 || r.cp == 0x2029) {
                flush();
                if (r.cp < 0)
                    out += "\\ufffd";
                else
                    appendU(out, static_cast<unsigned>(r.cp));
                i += r.width;
                runStart = i;
            } else {
                // Other valid characters stay in the run and are copied as UTF-8.
                i += r.width;
            }
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        flush();
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                appendU(out, c);
                break;
        }
        ++i;
        runStart = i;
    }
    flush();
    out.push_back('"');
}

void appendNumber(std::string& out, double d) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Whole numbers get neither a fraction nor an exponent: 3.0 gives "3" and 1e20 gives a 1 with
    // twenty zeros.
    if (d == std::trunc(d) && std::fabs(d) < 1e21) {
        fmt::format_to(std::back_inserter(out), "{:.0f}", d);
        return;
    }
    const double a = std::fabs(d);
    if (a < 1e-6 || a >= 1e21) {
        std::string e = fmt::format("{}", d);
        out += e;
        return;
    }
    // Without a precision, fmt writes the shortest digits that read back as the same double, so
    // 0.1 stays "0.1".
    fmt::format_to(std::back_inserter(out), "{}", d);
}

void appendInt(std::string& out, int64_t n) {
    fmt::format_to(std::back_inserter(out), "{}", n);
}

void appendValue(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            appendInt(out, v.get_int64());
            break;
        case boost::json::kind::uint64:
            // appendInt takes int64_t, in which a value above 9223372036854775807 would turn
            // negative.
            fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
            break;
        case boost::json::kind::double_:
            appendNumber(out, v.get_double());
            break;
        case boost::json::kind::string:
            appendString(out, v.get_string());
            break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                // Each level of nesting takes one more level of recursion, so stack use grows with
                // the depth of the value.
                appendValue(out, e);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Sorts pointers, so the members are not copied and the const object keeps its own
            // order.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            // Compares bytes, not letters of a language: "B" (0x42) comes before "a" (0x61).
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (auto* kv : members) {
                if (!first) out.push_back(',');
                first = false;
                // Names go through the same escapes as string values.
                appendString(out, kv->key());
                out.push_back(':');
                appendValue(out, kv->value());
            }
            out.push_back('}');
            break;
        }
    }
}

ObjectWriter& ObjectWriter::key(std::string_view k) {
    // The comma goes before each member but the first, so close() has no trailing comma to remove.
    if (!first_) out_.push_back(',');
    first_ = false;
    appendString(out_, k);
    out_.push_back(':');
    return *this;
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view v) {
    key(k);
    appendString(out_, v);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, int64_t v) {
    key(k);
    appendInt(out_, v);
    return *this;
}

}  // namespace corvane::json
