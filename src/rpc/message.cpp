#include "rpc/message.h"

#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "common/codec.h"
#include "common/json_writer.h"
#include "common/logfmt.h"
#include "common/memory_budget.h"
#include "common/utf8.h"

namespace corvane::rpc {

namespace bj = boost::json;
using bj::string_view;
using boost::system::error_code;

const bj::array& RPCMessage::args() const {
    static const bj::array empty;
    return Args ? *Args : empty;
}

namespace {

// Reads \uXXXX at s[i] (pointing at the backslash); -1 if it is not one.
int readU4(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = codec::hexDigit(s[k]);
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

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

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
    return i == key.size() && j == field.size();
}

enum class Field { None, Id, Method, Args, Result, Error };

Field matchField(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> fields[] = {{"id", Field::Id},
                                                                    {"method", Field::Method},
                                                                    {"args", Field::Args},
                                                                    {"result", Field::Result},
                                                                    {"error", Field::Error}};
    for (auto& [name, f] : fields)
        if (key == name) return f;
    for (auto& [name, f] : fields)
        if (equalFold(key, name)) return f;
    return Field::None;
}

// No field name, folded or not, is longer than this.
constexpr std::size_t kLongestField = 12;

// Reads the members of the request object in order: each member goes to the
// field its name matches (exactly, else without regard to case), a later one
// replacing an earlier one; a member of the wrong kind is a fault however the
// rest reads. Only "args" is kept as a value; everything else is checked and
// dropped as it is read.
class RequestReader {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    RequestReader(RPCMessage& out, bj::storage_ptr sp, RequestMemory* memory)
        : out_(out),
          sp_(sp),
          // The stack of values read so far begins in the reader's own
          // buffer, enough for a usual request; past it, it grows by
          // doubling, and in memory of its own it is given back as it grows
          // and once the request is read.
          values_(memory ? bj::storage_ptr(memory->scratch()) : sp, stackStart_,
                  sizeof stackStart_),
          memory_(memory) {}

    std::string fault;  // set when a handler call refuses the message

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) {
        if (level_ == 0) {
            level_ = 1;
            topIsObject_ = true;
            return true;
        }
        if (!beginContainer("an object", ec)) return false;
        ++level_;
        return true;
    }
    bool on_object_end(std::size_t n, error_code&) {
        --level_;
        if (capturing()) values_.push_object(n);
        if (level_ == 1) endMember();
        return true;
    }
    bool on_array_begin(error_code& ec) {
        if (level_ == 0) return refuseTop("an array", ec);
        if (level_ == 1 && field_ == Field::Args) {
            values_.reset(sp_);
            captureFrom_ = 2;
        } else if (!beginContainer("an array", ec)) {
            return false;
        }
        ++level_;
        return true;
    }
    bool on_array_end(std::size_t n, error_code&) {
        --level_;
        if (capturing() || (level_ == 1 && field_ == Field::Args)) values_.push_array(n);
        if (level_ == 1) {
            if (field_ == Field::Args) {
                out_.Args = std::move(values_.release().as_array());
                captureFrom_ = 0;
            }
            endMember();
        }
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        appendKey(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        appendKey(s);
        if (level_ == 1) {
            keep(name_, key_);
            field_ = key_.size() > kLongestField ? Field::None : matchField(name_);
        } else if (capturing()) {
            values_.push_key(utf8::valid(key_) ? std::string_view(key_)
                                               : std::string_view(utf8::sanitize(key_)));
        }
        key_.clear();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (wantsText()) str_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        if (level_ == 0) return refuseTop("a string", ec);
        if (level_ == 1 && isTextField()) {
            str_.append(s.data(), s.size());
            if (memory_ && !memory_->charge(str_.size())) throw std::bad_alloc();
            keep(textField(), str_);
            str_.clear();
            return true;
        }
        if (level_ == 1) {
            if (field_ == Field::Args) return wrongKind("a string", ec);
            return true;
        }
        if (capturing()) {
            str_.append(s.data(), s.size());
            values_.push_string(utf8::valid(str_) ? std::string_view(str_)
                                                  : std::string_view(utf8::sanitize(str_)));
            str_.clear();
        }
        return true;
    }

    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(int64_t i, string_view, error_code& ec) {
        if (!scalar("a number", ec)) return false;
        if (capturing()) values_.push_int64(i);
        return true;
    }
    bool on_uint64(uint64_t u, string_view, error_code& ec) {
        if (!scalar("a number", ec)) return false;
        if (capturing()) values_.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view, error_code& ec) {
        // Kept values and the result must be numbers a double can hold.
        if (!std::isfinite(d) && (capturing() || (level_ >= 1 && field_ == Field::Result))) {
            fault = "number out of range";
            ec = bj::error::exponent_overflow;
            return false;
        }
        if (!scalar("a number", ec)) return false;
        if (capturing()) values_.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code& ec) {
        if (!scalar("a boolean", ec)) return false;
        if (capturing()) values_.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        if (level_ == 0) return true;  // the empty request
        if (level_ == 1) {
            // null leaves a text field as it is and unsets "args".
            if (field_ == Field::Args) out_.Args.reset();
            endMember();
            return true;
        }
        if (capturing()) values_.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    bool topIsObject() const { return topIsObject_; }

private:
    bool capturing() const { return captureFrom_ != 0 && level_ >= captureFrom_; }
    bool isTextField() const {
        return field_ == Field::Id || field_ == Field::Method || field_ == Field::Error;
    }
    std::string& textField() {
        return field_ == Field::Id ? out_.ID : field_ == Field::Method ? out_.Method : out_.Error;
    }
    bool wantsText() const { return (level_ == 1 && isTextField()) || capturing(); }

    // A member name is kept only as far as it could still match a field.
    void appendKey(string_view s) {
        if (level_ == 1) {
            if (key_.size() <= kLongestField)
                key_.append(s.data(), std::min(s.size(), kLongestField + 1 - key_.size()));
        } else if (capturing()) {
            key_.append(s.data(), s.size());
        }
    }

    void endMember() { field_ = Field::None; }

    // A text as it is when it is valid UTF-8 (the usual case, in the memory
    // the field has already), else with each bad byte as U+FFFD.
    static void keep(std::string& field, const std::string& text) {
        if (utf8::valid(text))
            field.assign(text);
        else
            field = utf8::sanitize(text);
    }

    bool refuseTop(const char* kind, error_code& ec) {
        fault = fmt::format("a request must be a JSON object, not {}", kind);
        ec = bj::error::syntax;
        return false;
    }
    bool wrongKind(const char* kind, error_code& ec) {
        const char* want = field_ == Field::Args ? "an array" : "a string";
        fault = fmt::format("member {} must be {}, not {}", logfmt::quote(name_), want, kind);
        ec = bj::error::syntax;
        return false;
    }
    // A container as a member's value, or inside one.
    bool beginContainer(const char* kind, error_code& ec) {
        if (level_ == 1 && (isTextField() || field_ == Field::Args)) return wrongKind(kind, ec);
        return true;
    }
    bool scalar(const char* kind, error_code& ec) {
        if (level_ == 0) return refuseTop(kind, ec);
        if (level_ == 1) {
            if (isTextField() || field_ == Field::Args) return wrongKind(kind, ec);
            endMember();
        }
        return true;
    }

    RPCMessage& out_;
    bj::storage_ptr sp_;
    alignas(bj::value) unsigned char stackStart_[64 * sizeof(bj::value)];
    bj::value_stack values_;
    RequestMemory* memory_;
    int level_ = 0;
    int captureFrom_ = 0;  // the level at which "args" elements sit, 0 when not reading it
    bool topIsObject_ = false;
    Field field_ = Field::None;
    std::string key_, str_, name_;
};

}  // namespace

Decode decodeRequest(std::string_view text, RPCMessage& out, std::string& err,
                     bj::storage_ptr storage, RequestMemory* memory) {
    if (text.empty()) {
        err = "the message is empty";
        return Decode::Fault;
    }
    std::string rewritten;
    if (mayHoldSurrogateEscape(text)) {
        rewritten = replaceLoneSurrogates(text);
        text = rewritten;
    }
    bj::parse_options opts;
    opts.allow_invalid_utf8 = true;
    opts.max_depth = 10000;
    try {
        bj::basic_parser<RequestReader> p(opts, out, storage, memory);
        error_code ec;
        const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            if (!p.handler().fault.empty())
                err = fmt::format("{} at offset {}", p.handler().fault, n);
            else if (ec == bj::error::incomplete)
                err = fmt::format("the JSON ends early, at offset {}", n);
            else if (ec == bj::error::too_deep)
                err = fmt::format("nesting deeper than {} levels at offset {}", opts.max_depth, n);
            else
                err = fmt::format("malformed JSON at offset {}", n);
            return Decode::Fault;
        }
        if (n < text.size()) {
            err = fmt::format("unexpected data after the JSON value at offset {}", n);
            return Decode::Fault;
        }
    } catch (const std::bad_alloc&) {
        err = "the request needs more memory than a request may have";
        return Decode::TooLarge;
    }
    return Decode::Ok;
}

RPCMessage withOwnMemory(RPCMessage&& msg, bj::storage_ptr storage) {
    RPCMessage out;
    out.ID = std::move(msg.ID);
    out.Method = std::move(msg.Method);
    out.Error = std::move(msg.Error);
    // Moving into a value of other memory copies.
    if (msg.Args) out.Args.emplace(std::move(*msg.Args), storage);
    return out;
}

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
    out.reserve(64 + msg.ID.size() + msg.Method.size() + msg.Error.size());
    encodeResponse(msg, out);
    return out;
}

}  // namespace corvane::rpc
