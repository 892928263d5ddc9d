#include "readers/script_json.h"

#include <algorithm>
#include <set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "common/codec.h"
#include "common/logfmt.h"

namespace corvane::readers::script {

namespace bj = boost::json;

std::string pointerPart(std::string_view s) {
    std::string out;
    for (char ch : s) {
        if (ch == '~')
            out += "~0";
        else if (ch == '/')
            out += "~1";
        else
            out += ch;
    }
    return out;
}

// ---- values ---------------------------------------------------------------

bool ValueReader::fail(const std::string& where, std::string what) {
    if (!fault) fault = Place{where.empty() ? "/" : where, std::move(what)};
    return false;
}

const bj::object* ValueReader::object(const bj::value& v, const std::string& at) {
    if (v.is_object()) return &v.get_object();
    fail(at, "must be an object, not " + kind(v));
    return nullptr;
}
const bj::array* ValueReader::array(const bj::value& v, const std::string& at) {
    if (v.is_array()) return &v.get_array();
    fail(at, "must be an array, not " + kind(v));
    return nullptr;
}

bool ValueReader::text(const bj::value& v, const std::string& at, std::string& out) {
    if (!v.is_string()) return fail(at, "must be a text, not " + kind(v));
    out = std::string(v.get_string());
    return true;
}

bool ValueReader::boolean(const bj::value& v, const std::string& at, bool& out) {
    if (!v.is_bool()) return fail(at, "must be true or false, not " + kind(v));
    out = v.get_bool();
    return true;
}

bool ValueReader::integer(const bj::value& v, const std::string& at, int64_t lo, int64_t hi,
                          int64_t& out) {
    if (v.is_int64())
        out = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
        out = static_cast<int64_t>(v.get_uint64());
    else if (v.is_double() &&
             v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double())))
        out = static_cast<int64_t>(v.get_double());
    else
        return fail(at, "must be a whole number, not " + kind(v));
    if (out < lo || out > hi) return fail(at, fmt::format("must be from {} to {}", lo, hi));
    return true;
}

bool ValueReader::hex(const bj::value& v, const std::string& at, std::vector<uint8_t>& out,
                      std::size_t atLeast, std::size_t atMost, std::string_view why) {
    std::string s;
    if (!text(v, at, s)) return false;
    std::string digits;
    for (char ch : s)
        if (ch != ' ' && ch != '\t' && ch != ':') digits += ch;
    if (digits.size() / 2 > atMost)
        return fail(at, fmt::format("holds at most {} bytes ({})", atMost, why));
    std::string err;
    if (!codec::hexDecode(digits, out, err)) return fail(at, "not hexadecimal bytes: " + err);
    if (out.size() < atLeast) return fail(at, fmt::format("must hold at least {} bytes", atLeast));
    return true;
}

bool ValueReader::code(std::string_view s, const std::string& at, uint32_t& out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint64_t n = 0;
    if (s.empty() || s.size() > 10) return fail(at, "not a number from 0 to 0xFFFFFFFF");
    for (char ch : s) {
        const int d = base == 16 ? codec::hexDigit(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
        if (d < 0) return fail(at, "not a number from 0 to 0xFFFFFFFF");
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (n > 0xFFFFFFFFu) return fail(at, "not a number from 0 to 0xFFFFFFFF");
    out = static_cast<uint32_t>(n);
    return true;
}

bool ValueReader::members(const bj::object& o, const std::string& at,
                          std::initializer_list<std::string_view> known) {
    for (const auto& kv : o)
        if (std::find(known.begin(), known.end(), std::string_view(kv.key())) == known.end()) {
            std::string list;
            for (auto k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            return fail(at + "/" + pointerPart(kv.key()),
                        fmt::format("unknown member {} (known: {})",
                                    logfmt::quote(std::string(kv.key())), list));
        }
    return true;
}
const bj::value* ValueReader::need(const bj::object& o, const std::string& at,
                                   std::string_view name) {
    const bj::value* v = o.if_contains(name);
    if (!v) fail(at, fmt::format("the member \"{}\" is missing", name));
    return v;
}

std::string ValueReader::kind(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::object:
            return "an object";
        case bj::kind::array:
            return "an array";
        case bj::kind::string:
            return "a text";
        case bj::kind::bool_:
            return "a boolean";
        case bj::kind::null:
            return "null";
        default:
            return "a number";
    }
}

// ---- members given twice ------------------------------------------------------

namespace {

// Members given twice in one object, which a JSON value keeps once (the
// last): read from the text by a parser of its own, which builds nothing.
// The first one found ends the reading, its JSON pointer kept: made then,
// from where each open container is in the one around it.
class Duplicates {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    std::optional<Place> found;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) { return open(false); }
    bool on_array_end(std::size_t, bj::error_code&) { return close(); }
    bool on_object_begin(bj::error_code&) { return open(true); }
    bool on_object_end(std::size_t, bj::error_code&) { return close(); }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return value(); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        key_.append(s.data(), s.size());
        Frame& f = stack_[depth_ - 1];
        if (!f.add(key_)) {
            std::string at;
            for (std::size_t i = 1; i < depth_; ++i) at += "/" + stack_[i].part;
            found = Place{at + "/" + pointerPart(key_),
                          fmt::format("a second member named {}", logfmt::quote(key_))};
            ec = bj::error::exception;
            return false;
        }
        key_.clear();
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(int64_t, bj::string_view, bj::error_code&) { return value(); }
    bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return value(); }
    bool on_double(double, bj::string_view, bj::error_code&) { return value(); }
    bool on_bool(bool, bj::error_code&) { return value(); }
    bool on_null(bj::error_code&) { return value(); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // An open container; the frames of those closed are kept for the next,
    // with their memory.
    struct Frame {
        bool object = false;
        std::string part;               // its place in the one around it, escaped
        std::vector<std::string> keys;  // of an object: its members so far
        std::set<std::string> many;     // the same, once there are many
        std::string last;               // of an object: the member being read
        std::size_t index = 0;          // of an array: the element being read
        bool add(const std::string& key) {
            if (!many.empty()) {
                if (!many.insert(key).second) return false;
            } else {
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
                keys.push_back(key);
                if (keys.size() > 32) many.insert(keys.begin(), keys.end());
            }
            last = key;
            return true;
        }
    };
    // A value begins: in an array it takes the next index.
    void begin(std::string* part) {
        if (depth_ == 0) return;
        Frame& f = stack_[depth_ - 1];
        if (f.object) {
            if (part) *part = pointerPart(f.last);
        } else {
            if (part) *part = std::to_string(f.index);
            ++f.index;
        }
    }
    bool open(bool object) {
        if (depth_ == stack_.size()) stack_.emplace_back();
        Frame& f = stack_[depth_];
        begin(&f.part);
        f.object = object;
        f.keys.clear();
        f.many.clear();
        f.index = 0;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool value() {
        begin(nullptr);
        return true;
    }
    std::vector<Frame> stack_;
    std::size_t depth_ = 0;
    std::string key_;
};

}  // namespace

std::optional<Place> duplicateMember(std::string_view text) {
    bj::basic_parser<Duplicates> p(bj::parse_options{});
    bj::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    return p.handler().found;
}

std::pair<std::size_t, std::size_t> lineColumn(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace corvane::readers::script
