/*
 * Turns JSON text into an RPCMessage and back. Decoding first rewrites escapes that the parser
 * would refuse, then parses, then walks the root object's members, matching names loosely and
 * cleaning each value before it is moved into the message. The parsed values live in the caller's
 * storage, and withOwnMemory() brings a message out of it. Encoding appends the members in a fixed
 * order.
 */
#include "connection/rpc.h"

#include <cmath>

#include <boost/json/parse.hpp>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace corvane::connection {

namespace bj = boost::json;

// The reference points into the message or at one shared empty array, so it must not be kept past
// a change to Args.
const bj::array& RPCMessage::args() const {
    static const bj::array empty;
    return Args ? *Args : empty;
}

// Leaves out untouched when it returns false. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
bool asNumber(const bj::value& v, double& out) {
    switch (v.kind()) {
        case bj::kind::double_: out = v.get_double(); return true;
        case bj::kind::int64: out = static_cast<double>(v.get_int64()); return true;
        case bj::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
        default: return false;
    }
}

namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting this bit turns an upper-case letter into its lower-case one: 'F' (0x46) becomes 'f'
    // (0x66) and yields 15. Digits have returned before this.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads \uXXXX at s[i] (pointing at the backslash); -1 if it is not one.
int readU4(std::string_view s, std::size_t i) {
    // Six characters must be left, so an index at or past the end also gives -1 and callers need
    // no bounds check of their own.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hexVal(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool mayHoldSurrogateEscape(std::string_view s) {
    for (std::size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 1))
        if (i + 2 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
    return false;
}

// The parser refuses an escaped surrogate without its partner; such an escape
// stands for U+FFFD, so it is rewritten before parsing. A high surrogate that
// is not followed by a low one leaves the next escape to be read on its own.
std::string replaceLoneSurrogates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (!inString) {
            if (c == '"') inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        int u = readU4(s, i);
        if (u < 0) {  // some other escape: copy it and the escaped character
            out.append(s.substr(i, std::min<std::size_t>(2, s.size() - i)));
            i += 2;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            int lo = readU4(s, i + 6);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
                continue;
            }
            out += "\\ufffd";
            i += 6;
            continue;
        }
        // A low surrogate seen here has no partner, as the branch above consumes those that follow
        // a high one.
        if (u >= 0xDC00 && u <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
            continue;
        }
        out.append(s.substr(i, 6));
        i += 6;
    }
    return out;
}

void sanitizeString(bj::string& s) {
    if (!utf8::valid(s)) s = utf8::sanitize(s);
}

// Replaces invalid UTF-8 in strings and member names, and refuses numbers
// that a double cannot hold.
bool cleanValue(bj::value& v, std::string& err) {
    // Works in place and recurses into arrays and objects, as deep as the parser's max_depth
    // allowed. On false, the value may be partly cleaned.
    switch (v.kind()) {
        case bj::kind::string: sanitizeString(v.get_string()); return true;
        case bj::kind::double_:
            if (!std::isfinite(v.get_double())) {
                err = "json: cannot unmarshal number into a double: value out of range";
                return false;
            }
            return true;
        case bj::kind::array:
            for (auto& e : v.get_array())
                if (!cleanValue(e, err)) return false;
            return true;
        case bj::kind::object: {
            auto& obj = v.get_object();
            bool badKey = false;
            for (auto& kv : obj)
                if (!utf8::valid(kv.key())) badKey = true;
            if (badKey) {
                // Names cannot be changed in place, so the object is rebuilt, on the same storage
                // so that values move without a copy. If two names become equal once sanitized,
                // the later value wins.
                bj::object fixed(obj.storage());
                for (auto& kv : obj) fixed[utf8::sanitize(kv.key())] = std::move(kv.value());
                obj = std::move(fixed);
            }
            for (auto& kv : obj)
                if (!cleanValue(kv.value(), err)) return false;
            return true;
        }
        default: return true;
    }
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Matches a member name to a field name without regard to letter case. The
// long s (U+017F) folds to s, as in Unicode simple case folding.
bool equalFold(std::string_view key, std::string_view field) {
    std::size_t i = 0, j = 0;
    while (i < key.size() && j < field.size()) {
        if (key.compare(i, 2, "\xC5\xBF") == 0 && field[j] == 's') {
            i += 2, ++j;
            continue;
        }
        if (foldAscii(key[i]) != field[j]) return false;
        ++i, ++j;
    }
    // Both must be used up, or a mere prefix such as "i" would match "id".
    return i == key.size() && j == field.size();
}

enum class Field { None, Id, Method, Args, Result, Error };

Field matchField(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> fields[] = {
        {"id", Field::Id},         {"method", Field::Method}, {"args", Field::Args},
        {"result", Field::Result}, {"error", Field::Error}};
    // The exact pass settles the usual spelling cheaply. No two field names fold alike, so the
    // order of the passes does not change the answer.
    for (auto& [name, f] : fields)
        if (key == name) return f;
    for (auto& [name, f] : fields)
        if (equalFold(key, name)) return f;
    return Field::None;
}

const char* kindName(bj::kind k) {
    switch (k) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "bool";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "number";
        case bj::kind::string: return "string";
        case bj::kind::array: return "array";
        case bj::kind::object: return "object";
    }
    return "value";
}

// Names that differ only in case, such as "id" and "ID", reach the same field in turn: the later
// string wins, but a later null keeps the earlier one.
bool takeString(bj::value& v, std::string& field, std::string_view name, std::string& err) {
    if (v.is_null()) return true;  // null leaves the field as it is
    if (!v.is_string()) {
        err = std::string("json: cannot unmarshal ") + kindName(v.kind()) + " into field \"" +
              std::string(name) + "\" of type string";
        return false;
    }
    sanitizeString(v.get_string());
    field.assign(v.get_string().data(), v.get_string().size());
    return true;
}

}  // namespace

// Fills out as it goes, so a failure can leave some fields set. Members that are absent keep what
// out held before.
bool decodeRequest(std::string_view text, RPCMessage& out, std::string& err,
                   bj::storage_ptr storage) {
    // Declared out here because text becomes a view of it and is read until parsing is done.
    std::string rewritten;
    if (mayHoldSurrogateEscape(text)) {
        rewritten = replaceLoneSurrogates(text);
        text = rewritten;
    }
    bj::parse_options opts;
    // Bad UTF-8 is let through the parser and repaired afterwards in the values that are kept.
    opts.allow_invalid_utf8 = true;
    opts.max_depth = 10000;
    boost::system::error_code ec;
    bj::value root = bj::parse(text, ec, std::move(storage), opts);
    if (ec) {
        err = text.empty() ? "unexpected end of JSON input" : ec.message();
        return false;
    }
    // A bare null counts as a message that sets nothing.
    if (root.is_null()) return true;
    if (!root.is_object()) {
        err = std::string("json: cannot unmarshal ") + kindName(root.kind()) +
              " into a request object";
        return false;
    }
    for (auto& kv : root.get_object()) {
        bj::value& v = kv.value();
        switch (matchField(kv.key())) {
            // Unknown members are skipped without cleaning, so an out-of-range number in one does
            // not fail the message.
            case Field::None: break;
            case Field::Id:
                if (!takeString(v, out.ID, "id", err)) return false;
                break;
            case Field::Method:
                if (!takeString(v, out.Method, "method", err)) return false;
                break;
            case Field::Error:
                if (!takeString(v, out.Error, "error", err)) return false;
                break;
            case Field::Args:
                if (v.is_null()) {
                    // Unlike the string fields, null here undoes an earlier spelling of the same
                    // member.
                    out.Args.reset();
                    break;
                }
                if (!v.is_array()) {
                    err = std::string("json: cannot unmarshal ") + kindName(v.kind()) +
                          " into field \"args\" of type array";
                    return false;
                }
                if (!cleanValue(v, err)) return false;
                // An unset Args takes over the array along with its storage, so the message must
                // not outlive memory that storage merely points to.
                out.Args = std::move(v.get_array());
                break;
            case Field::Result:
                if (v.is_null()) {
                    out.Result.reset();
                    break;
                }
                if (!cleanValue(v, err)) return false;
                out.Result = std::move(v);
                break;
        }
    }
    return true;
}

RPCMessage withOwnMemory(RPCMessage&& msg) {
    RPCMessage out;
    // The strings are std::string and never lived in the parser's storage, so a plain move is
    // enough.
    out.ID = std::move(msg.ID);
    out.Method = std::move(msg.Method);
    out.Error = std::move(msg.Error);
    // Moving into a value of other memory copies.
    if (msg.Args) out.Args.emplace(std::move(*msg.Args), bj::storage_ptr());
    if (msg.Result) out.Result.emplace(std::move(*msg.Result), bj::storage_ptr());
    return out;
}

// Appends to out without clearing it, so text already there stays in front.
void encodeResponse(const RPCMessage& msg, std::string& out) {
    out += "{\"id\":";
    json::appendString(out, msg.ID);
    out += ",\"method\":";
    json::appendString(out, msg.Method);
    out += ",\"args\":";
    if (msg.Args)
        json::appendValue(out, *msg.Args);
    else
        out += "null";
    // Tests whether a value is held, not which: a Result holding JSON null is still written, while
    // nullopt leaves the member out.
    if (msg.Result) {
        out += ",\"result\":";
        json::appendValue(out, *msg.Result);
    }
    if (!msg.Error.empty()) {
        out += ",\"error\":";
        json::appendString(out, msg.Error);
    }
    out.push_back('}');
}

std::string encodeResponse(const RPCMessage& msg) {
    std::string out;
    // The fixed text, with quotes, null args and both optional names, comes to 54 characters, so
    // 64 covers it. Escapes, a result or real args may still make the string grow.
    out.reserve(64 + msg.ID.size() + msg.Method.size() + msg.Error.size());
    encodeResponse(msg, out);
    return out;
}

}  // namespace corvane::connection
