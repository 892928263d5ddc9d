#include "readers/card_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>

#include <PCSC/pcsclite.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/codec.h"
#include "common/logfmt.h"

namespace corvane::readers::script {

namespace bj = boost::json;

namespace {

// What a script may hold: a file a person writes (it is read whole before
// anything is served), and values no larger than PC/SC carries.
constexpr std::size_t kMaxFile = 4u << 20;
// The longest command APDU (extended, with Lc and Le), and the longest
// answer (65,536 bytes of data and the status word).
constexpr std::size_t kMaxCommand = 4 + 3 + 65535 + 2;
constexpr std::size_t kMaxAnswer = 65536 + 2;
// What SCardControl and SCardGetAttrib can give back through the service.
constexpr std::size_t kMaxControl = 65536;
constexpr std::size_t kMaxAttribute = MAX_BUFFER_SIZE;
constexpr std::size_t kMaxName = 127;
constexpr std::string_view kAnswerWhy = "an extended answer: 65536 bytes and the status word";

constexpr std::string_view kCallNames[kCalls] = {"connect",   "reconnect",        "disconnect",
                                                 "transmit",  "control",          "status",
                                                 "getAttrib", "beginTransaction", "endTransaction"};

// PC/SC statuses a fault may name in words, as the SCard methods' answers
// name them.
constexpr std::pair<std::string_view, long> kStatusNames[] = {
    {"no-smartcard", static_cast<long>(SCARD_E_NO_SMARTCARD)},
    {"not-ready", static_cast<long>(SCARD_E_NOT_READY)},
    {"not-transacted", static_cast<long>(SCARD_E_NOT_TRANSACTED)},
    {"proto-mismatch", static_cast<long>(SCARD_E_PROTO_MISMATCH)},
    {"reader-unavailable", static_cast<long>(SCARD_E_READER_UNAVAILABLE)},
    {"removed-card", static_cast<long>(SCARD_W_REMOVED_CARD)},
    {"reset-card", static_cast<long>(SCARD_W_RESET_CARD)},
    {"sharing-violation", static_cast<long>(SCARD_E_SHARING_VIOLATION)},
    {"system-cancelled", static_cast<long>(SCARD_E_SYSTEM_CANCELLED)},
    {"unknown-reader", static_cast<long>(SCARD_E_UNKNOWN_READER)},
    {"unpowered-card", static_cast<long>(SCARD_W_UNPOWERED_CARD)},
    {"unresponsive-card", static_cast<long>(SCARD_W_UNRESPONSIVE_CARD)},
    {"unsupported-card", static_cast<long>(SCARD_W_UNSUPPORTED_CARD)},
    {"unsupported-feature", static_cast<long>(SCARD_E_UNSUPPORTED_FEATURE)},
};

// One member name of a JSON pointer, escaped as RFC 6901 says.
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

// The first fault found while reading a script, with its place.
struct Place {
    std::string where;
    std::string what;
};

// Reads the script's values, each at its JSON pointer; the first fault ends it.
class Reader {
public:
    std::optional<Place> fault;

    bool fail(const std::string& where, std::string what) {
        if (!fault) fault = Place{where.empty() ? "/" : where, std::move(what)};
        return false;
    }

    const bj::object* object(const bj::value& v, const std::string& at) {
        if (v.is_object()) return &v.get_object();
        fail(at, "must be an object, not " + kind(v));
        return nullptr;
    }
    const bj::array* array(const bj::value& v, const std::string& at) {
        if (v.is_array()) return &v.get_array();
        fail(at, "must be an array, not " + kind(v));
        return nullptr;
    }
    bool text(const bj::value& v, const std::string& at, std::string& out) {
        if (!v.is_string()) return fail(at, "must be a text, not " + kind(v));
        out = std::string(v.get_string());
        return true;
    }
    bool boolean(const bj::value& v, const std::string& at, bool& out) {
        if (!v.is_bool()) return fail(at, "must be true or false, not " + kind(v));
        out = v.get_bool();
        return true;
    }
    // A whole number from lo to hi.
    bool integer(const bj::value& v, const std::string& at, int64_t lo, int64_t hi, int64_t& out) {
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
    // Hexadecimal bytes, blanks allowed between them; from atLeast to atMost
    // bytes (why says why no more).
    bool hex(const bj::value& v, const std::string& at, Bytes& out, std::size_t atLeast,
             std::size_t atMost, std::string_view why) {
        std::string s;
        if (!text(v, at, s)) return false;
        std::string digits;
        for (char ch : s)
            if (ch != ' ' && ch != '\t' && ch != ':') digits += ch;
        if (digits.size() / 2 > atMost)
            return fail(at, fmt::format("holds at most {} bytes ({})", atMost, why));
        std::string err;
        if (!codec::hexDecode(digits, out, err)) return fail(at, "not hexadecimal bytes: " + err);
        if (out.size() < atLeast)
            return fail(at, fmt::format("must hold at least {} bytes", atLeast));
        return true;
    }
    // A 32-bit code or id as a member name: decimal or 0x hexadecimal.
    bool code(std::string_view s, const std::string& at, uint32_t& out) {
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
            base = 16;
        }
        uint64_t n = 0;
        if (s.empty() || s.size() > 10) return fail(at, "not a number from 0 to 0xFFFFFFFF");
        for (char ch : s) {
            const int d =
                base == 16 ? codec::hexDigit(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
            if (d < 0) return fail(at, "not a number from 0 to 0xFFFFFFFF");
            n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        if (n > 0xFFFFFFFFu) return fail(at, "not a number from 0 to 0xFFFFFFFF");
        out = static_cast<uint32_t>(n);
        return true;
    }
    // Every member must be one of those known.
    bool members(const bj::object& o, const std::string& at,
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
    const bj::value* need(const bj::object& o, const std::string& at, std::string_view name) {
        const bj::value* v = o.if_contains(name);
        if (!v) fail(at, fmt::format("the member \"{}\" is missing", name));
        return v;
    }

    static std::string kind(const bj::value& v) {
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
};

bool readBytesMap(Reader& r, const bj::value& v, const std::string& at,
                  std::map<uint32_t, Bytes>& out, std::size_t atMost, std::string_view why) {
    const bj::object* o = r.object(v, at);
    if (!o) return false;
    for (const auto& kv : *o) {
        const std::string here = at + "/" + pointerPart(kv.key());
        uint32_t id;
        if (!r.code(kv.key(), here, id)) return false;
        if (out.count(id)) return r.fail(here, fmt::format("a second entry for 0x{:X}", id));
        if (!r.hex(kv.value(), here, out[id], 0, atMost, why)) return false;
    }
    return true;
}

bool readRule(Reader& r, const bj::value& v, const std::string& at, Rule& rule) {
    const bj::object* o = r.object(v, at);
    if (!o || !r.members(*o, at, {"command", "prefix", "answer", "answers", "cycle", "needsPin"}))
        return false;
    const bj::value* exact = o->if_contains("command");
    const bj::value* prefix = o->if_contains("prefix");
    if (!exact == !prefix) return r.fail(at, "give one of \"command\" and \"prefix\"");
    rule.prefix = prefix != nullptr;
    if (!r.hex(exact ? *exact : *prefix, at + (exact ? "/command" : "/prefix"), rule.command, 1,
               kMaxCommand, "the longest command APDU"))
        return false;
    const bj::value* one = o->if_contains("answer");
    const bj::value* many = o->if_contains("answers");
    if (!one == !many) return r.fail(at, "give one of \"answer\" and \"answers\"");
    if (one) {
        rule.answers.emplace_back();
        if (!r.hex(*one, at + "/answer", rule.answers.back(), 2, kMaxAnswer, kAnswerWhy))
            return false;
    } else {
        const bj::array* a = r.array(*many, at + "/answers");
        if (!a) return false;
        if (a->empty()) return r.fail(at + "/answers", "must hold at least one answer");
        for (std::size_t i = 0; i < a->size(); ++i) {
            rule.answers.emplace_back();
            if (!r.hex((*a)[i], fmt::format("{}/answers/{}", at, i), rule.answers.back(), 2,
                       kMaxAnswer, kAnswerWhy))
                return false;
        }
    }
    if (const bj::value* c = o->if_contains("cycle");
        c && !r.boolean(*c, at + "/cycle", rule.cycle))
        return false;
    if (const bj::value* p = o->if_contains("needsPin");
        p && !r.boolean(*p, at + "/needsPin", rule.needsPin))
        return false;
    return true;
}

// Hexadecimal bytes as Reader::hex takes them, decoded without a copy of
// the text; false for anything hex would refuse (it then says why).
bool quickHex(const bj::value& v, Bytes& out, std::size_t atLeast, std::size_t atMost) {
    if (!v.is_string()) return false;
    const bj::string& s = v.get_string();
    out.clear();
    out.reserve(std::min(s.size() / 2, atMost));
    int high = -1;
    for (char ch : s) {
        if (ch == ' ' || ch == '\t' || ch == ':') continue;
        const int d = codec::hexDigit(ch);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
            continue;
        }
        if (out.size() == atMost) return false;
        out.push_back(static_cast<uint8_t>(high * 16 + d));
        high = -1;
    }
    return high < 0 && out.size() >= atLeast;
}

// A row of a card's table read at once when it has nothing to refuse, as
// most rows of a long table have not: no text of its place is made. False
// sends the row to readRule, which names the fault.
bool quickRule(const bj::value& v, Rule& rule) {
    const bj::object* o = v.if_object();
    if (!o) return false;
    const bj::value *exact = nullptr, *prefix = nullptr, *one = nullptr, *many = nullptr;
    for (const auto& kv : *o) {
        const std::string_view k = kv.key();
        const bj::value& x = kv.value();
        if (k == "command")
            exact = &x;
        else if (k == "prefix")
            prefix = &x;
        else if (k == "answer")
            one = &x;
        else if (k == "answers")
            many = &x;
        else if (k == "cycle" && x.is_bool())
            rule.cycle = x.get_bool();
        else if (k == "needsPin" && x.is_bool())
            rule.needsPin = x.get_bool();
        else
            return false;
    }
    if (!exact == !prefix || !one == !many) return false;
    rule.prefix = prefix != nullptr;
    if (!quickHex(exact ? *exact : *prefix, rule.command, 1, kMaxCommand)) return false;
    if (one) {
        rule.answers.emplace_back();
        return quickHex(*one, rule.answers.back(), 2, kMaxAnswer);
    }
    const bj::array* a = many->if_array();
    if (!a || a->empty()) return false;
    for (const bj::value& x : *a) {
        rule.answers.emplace_back();
        if (!quickHex(x, rule.answers.back(), 2, kMaxAnswer)) return false;
    }
    return true;
}

bool readCard(Reader& r, const bj::value& v, const std::string& at, CardDef& card) {
    const bj::object* o = r.object(v, at);
    if (!o || !r.members(*o, at, {"atr", "protocol", "commands", "default", "pin"})) return false;
    const bj::value* atr = r.need(*o, at, "atr");
    if (!atr || !r.hex(*atr, at + "/atr", card.atr, 2, kMaxAnswer, kAnswerWhy)) return false;
    if (card.atr.size() > 33) return r.fail(at + "/atr", "an ATR holds at most 33 bytes");
    if (const bj::value* p = o->if_contains("protocol")) {
        std::string word;
        if (!r.text(*p, at + "/protocol", word)) return false;
        if (word == "t0")
            card.protocol = SCARD_PROTOCOL_T0;
        else if (word == "t1")
            card.protocol = SCARD_PROTOCOL_T1;
        else
            return r.fail(at + "/protocol", "must be \"t0\" or \"t1\", not " + logfmt::quote(word));
    }
    if (const bj::value* d = o->if_contains("default");
        d && !r.hex(*d, at + "/default", card.fallback, 2, kMaxAnswer, kAnswerWhy))
        return false;
    if (const bj::value* c = o->if_contains("commands")) {
        const bj::array* a = r.array(*c, at + "/commands");
        if (!a) return false;
        card.rules.resize(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (!quickRule((*a)[i], card.rules[i])) {
                card.rules[i] = Rule{};
                if (!readRule(r, (*a)[i], fmt::format("{}/commands/{}", at, i), card.rules[i]))
                    return false;
            }
            if (card.rules[i].prefix)
                card.prefixes.push_back(i);
            else
                card.exact.emplace(
                    std::string(card.rules[i].command.begin(), card.rules[i].command.end()), i);
        }
    }
    if (const bj::value* p = o->if_contains("pin")) {
        const std::string here = at + "/pin";
        const bj::object* po = r.object(*p, here);
        if (!po || !r.members(*po, here, {"verify", "value", "tries"})) return false;
        Pin pin;
        const bj::value* verify = r.need(*po, here, "verify");
        if (!verify ||
            !r.hex(*verify, here + "/verify", pin.header, 4, kMaxCommand, "a command's most"))
            return false;
        if (pin.header.size() != 4)
            return r.fail(here + "/verify", "must be the four header bytes CLA INS P1 P2");
        const bj::value* value = r.need(*po, here, "value");
        if (!value || !r.hex(*value, here + "/value", pin.value, 1, 255, "a short command's data"))
            return false;
        if (const bj::value* t = po->if_contains("tries")) {
            int64_t n;
            if (!r.integer(*t, here + "/tries", 1, 15, n)) return false;
            pin.tries = static_cast<int>(n);
        }
        card.pin = std::move(pin);
    }
    return true;
}

bool readReader(Reader& r, const bj::value& v, const std::string& at, ReaderDef& reader) {
    const bj::object* o = r.object(v, at);
    if (!o || !r.members(*o, at, {"name", "card", "spare", "ejects", "control", "attributes"}))
        return false;
    const bj::value* name = r.need(*o, at, "name");
    if (!name || !r.text(*name, at + "/name", reader.name)) return false;
    if (reader.name.empty() || reader.name.size() > kMaxName)
        return r.fail(at + "/name", "a reader's name holds from 1 to 127 bytes");
    if (const bj::value* c = o->if_contains("card"); c && !r.text(*c, at + "/card", reader.card))
        return false;
    if (const bj::value* s = o->if_contains("spare"); s && !r.text(*s, at + "/spare", reader.spare))
        return false;
    if (const bj::value* e = o->if_contains("ejects");
        e && !r.boolean(*e, at + "/ejects", reader.ejects))
        return false;
    if (const bj::value* c = o->if_contains("control");
        c && !readBytesMap(r, *c, at + "/control", reader.control, kMaxControl,
                           "what SCardControl gives back"))
        return false;
    if (const bj::value* a = o->if_contains("attributes");
        a && !readBytesMap(r, *a, at + "/attributes", reader.attributes, kMaxAttribute,
                           "what pcsc-lite gives back of an attribute"))
        return false;
    return true;
}

bool readFault(Reader& r, const bj::value& v, const std::string& at, Fault& f, const Script& s) {
    const bj::object* o = r.object(v, at);
    if (!o || !r.members(*o, at, {"reader", "call", "nth", "status", "removeCard"})) return false;
    const bj::value* reader = r.need(*o, at, "reader");
    if (!reader || !r.text(*reader, at + "/reader", f.reader)) return false;
    if (s.reader(f.reader) < 0)
        return r.fail(at + "/reader",
                      "no reader named " + logfmt::quote(f.reader) + " in /readers");
    const bj::value* call = r.need(*o, at, "call");
    std::string word;
    if (!call || !r.text(*call, at + "/call", word)) return false;
    auto it = std::find(std::begin(kCallNames), std::end(kCallNames), word);
    if (it == std::end(kCallNames)) {
        std::string list;
        for (auto n : kCallNames) list += (list.empty() ? "" : ", ") + std::string(n);
        return r.fail(at + "/call",
                      fmt::format("unknown call {} (known: {})", logfmt::quote(word), list));
    }
    f.call = static_cast<Call>(it - std::begin(kCallNames));
    if (const bj::value* n = o->if_contains("nth")) {
        int64_t nth;
        if (!r.integer(*n, at + "/nth", 1, INT64_MAX, nth)) return false;
        f.nth = static_cast<uint64_t>(nth);
    }
    const bj::value* status = o->if_contains("status");
    if (const bj::value* rc = o->if_contains("removeCard");
        rc && !r.boolean(*rc, at + "/removeCard", f.removeCard))
        return false;
    if (!status == !f.removeCard)
        return r.fail(at, "give one of \"status\" and \"removeCard\": true");
    if (status) {
        if (!r.text(*status, at + "/status", word)) return false;
        uint32_t code = 0;
        auto named = std::find_if(std::begin(kStatusNames), std::end(kStatusNames),
                                  [&](const auto& p) { return p.first == word; });
        if (named != std::end(kStatusNames))
            f.status = named->second;
        else if (word.starts_with("0x") && Reader().code(word, at, code) && code != 0)
            f.status = static_cast<long>(code);
        else
            return r.fail(at + "/status",
                          "not a PC/SC status: give its code (\"0x80100066\") or its name "
                          "(\"unresponsive-card\"), not " +
                              logfmt::quote(word));
    }
    return true;
}

bool readEvent(Reader& r, const bj::value& v, const std::string& at, Event& e, const Script& s) {
    const bj::object* o = r.object(v, at);
    if (!o || !r.members(*o, at, {"at", "reader", "insert", "remove"})) return false;
    const bj::value* when = r.need(*o, at, "at");
    if (!when || !r.integer(*when, at + "/at", 0, 86'400'000, e.atMs)) return false;
    const bj::value* reader = r.need(*o, at, "reader");
    if (!reader || !r.text(*reader, at + "/reader", e.reader)) return false;
    if (s.reader(e.reader) < 0)
        return r.fail(at + "/reader",
                      "no reader named " + logfmt::quote(e.reader) + " in /readers");
    const bj::value* insert = o->if_contains("insert");
    bool remove = false;
    if (const bj::value* rm = o->if_contains("remove");
        rm && !r.boolean(*rm, at + "/remove", remove))
        return false;
    if (!insert == !remove) return r.fail(at, "give one of \"insert\" and \"remove\": true");
    if (insert) {
        if (!r.text(*insert, at + "/insert", e.card)) return false;
        if (!s.card(e.card))
            return r.fail(at + "/insert", "no card named " + logfmt::quote(e.card) + " in /cards");
    }
    return true;
}

bool readScript(Reader& r, const bj::value& root, Script& s) {
    const bj::object* o = r.object(root, "");
    if (!o || !r.members(*o, "", {"readers", "cards", "faults", "schedule"})) return false;
    if (const bj::value* cards = o->if_contains("cards")) {
        const bj::object* co = r.object(*cards, "/cards");
        if (!co) return false;
        for (const auto& kv : *co) {
            CardDef card;
            card.name = std::string(kv.key());
            if (card.name.empty() || card.name.size() > kMaxName)
                return r.fail("/cards/" + pointerPart(kv.key()),
                              "a card's name holds from 1 to 127 bytes");
            if (!readCard(r, kv.value(), "/cards/" + pointerPart(kv.key()), card)) return false;
            s.cards.push_back(std::move(card));
        }
    }
    const bj::value* readers = r.need(*o, "", "readers");
    const bj::array* ra = readers ? r.array(*readers, "/readers") : nullptr;
    if (!ra) return false;
    if (ra->empty()) return r.fail("/readers", "must name at least one reader");
    std::set<std::string> names;
    for (std::size_t i = 0; i < ra->size(); ++i) {
        const std::string at = fmt::format("/readers/{}", i);
        ReaderDef reader;
        if (!readReader(r, (*ra)[i], at, reader)) return false;
        if (!names.insert(reader.name).second)
            return r.fail(at + "/name", "a second reader named " + logfmt::quote(reader.name));
        for (const char* member : {"card", "spare"}) {
            const std::string& name = member[0] == 'c' ? reader.card : reader.spare;
            if (!name.empty() && !s.card(name))
                return r.fail(at + "/" + member,
                              "no card named " + logfmt::quote(name) + " in /cards");
        }
        if (reader.spare.empty())
            reader.spare = !reader.card.empty() ? reader.card
                           : s.cards.empty()    ? ""
                                                : s.cards.front().name;
        s.readers.push_back(std::move(reader));
    }
    if (const bj::value* faults = o->if_contains("faults")) {
        const bj::array* fa = r.array(*faults, "/faults");
        if (!fa) return false;
        for (std::size_t i = 0; i < fa->size(); ++i) {
            Fault f;
            if (!readFault(r, (*fa)[i], fmt::format("/faults/{}", i), f, s)) return false;
            s.faults.push_back(f);
        }
    }
    if (const bj::value* schedule = o->if_contains("schedule")) {
        const bj::array* sa = r.array(*schedule, "/schedule");
        if (!sa) return false;
        for (std::size_t i = 0; i < sa->size(); ++i) {
            Event e;
            if (!readEvent(r, (*sa)[i], fmt::format("/schedule/{}", i), e, s)) return false;
            s.schedule.push_back(std::move(e));
        }
        std::stable_sort(s.schedule.begin(), s.schedule.end(),
                         [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
    }
    return true;
}

// Line and column (from 1) of a byte offset.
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

}  // namespace

std::string_view callName(Call c) {
    return kCallNames[static_cast<std::size_t>(c)];
}

const CardDef* Script::card(std::string_view name) const {
    for (const auto& c : cards)
        if (c.name == name) return &c;
    return nullptr;
}

int Script::reader(std::string_view name) const {
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (readers[i].name == name) return static_cast<int>(i);
    return -1;
}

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

std::optional<Place> duplicateMember(std::string_view text) {
    bj::basic_parser<Duplicates> p(bj::parse_options{});
    bj::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    return p.handler().found;
}

}  // namespace

Loaded parse(std::string_view text, const std::string& path) {
    // The parsed values live until the script is read from them: in one
    // block that goes at once.
    bj::monotonic_resource values;
    bj::stream_parser p;
    p.reset(&values);
    bj::error_code ec;
    const std::size_t used = p.write(text.data(), text.size(), ec);
    if (!ec) p.finish(ec);
    if (ec) {
        auto [line, column] = lineColumn(text, ec == bj::error::incomplete ? text.size() : used);
        return {nullptr, fmt::format("{}:{}:{}: not JSON: {}", path, line, column, ec.message())};
    }
    if (auto twice = duplicateMember(text))
        return {nullptr, fmt::format("{}: at {}: {}", path, twice->where, twice->what)};
    auto s = std::make_shared<Script>();
    s->path = path;
    Reader r;
    if (!readScript(r, p.release(), *s))
        return {nullptr, fmt::format("{}: at {}: {}", path, r.fault->where, r.fault->what)};
    return {std::move(s), {}};
}

Loaded load(const std::string& path) {
    // Only a regular file is read, at most kMaxFile of it: a device would be
    // read for ever and a FIFO waited on (O_NONBLOCK opens one at once).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {nullptr, fmt::format("{}: cannot be read", path)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {nullptr, fmt::format("{}: cannot be read", path)};
    if (!S_ISREG(st.st_mode))
        return {nullptr,
                fmt::format("{}: not a regular file: a card script is read from a file", path)};
    const auto tooLarge = [&] {
        return Loaded{nullptr, fmt::format("{}: a card script holds at most {} bytes (4 MiB)", path,
                                           kMaxFile)};
    };
    if (static_cast<uint64_t>(st.st_size) > kMaxFile) return tooLarge();
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {nullptr, fmt::format("{}: cannot be read", path)};
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the bound all the same.
        if (text.size() > kMaxFile) return tooLarge();
    }
    return parse(text, path);
}

// ---- a card's behaviour -------------------------------------------------------

CardState::CardState(const CardDef& def)
    : def_(&def), next_(def.rules.size(), 0), triesLeft_(def.pin ? def.pin->tries : 0) {}

void CardState::reset() {
    std::fill(next_.begin(), next_.end(), 0);
    verified_ = false;
}

void CardState::verify(std::span<const uint8_t> apdu, Bytes& out) {
    const Pin& pin = *def_->pin;
    auto sw = [&](uint8_t a, uint8_t b) { out.assign({a, b}); };
    if (triesLeft_ == 0) return sw(0x69, 0x83);
    // Without data (no Lc, or Lc 0) VERIFY asks how many tries are left.
    if (apdu.size() == 4 || (apdu.size() == 5 && apdu[4] == 0)) {
        if (verified_) return sw(0x90, 0x00);
        return sw(0x63, static_cast<uint8_t>(0xC0 | triesLeft_));
    }
    const std::size_t lc = apdu.size() > 4 ? apdu[4] : 0;
    if (apdu.size() < 5 + lc) return sw(0x67, 0x00);
    std::span<const uint8_t> data = apdu.subspan(5, lc);
    if (std::equal(data.begin(), data.end(), pin.value.begin(), pin.value.end())) {
        triesLeft_ = pin.tries;
        verified_ = true;
        return sw(0x90, 0x00);
    }
    verified_ = false;
    --triesLeft_;
    sw(0x63, static_cast<uint8_t>(0xC0 | triesLeft_));
}

void CardState::answer(std::span<const uint8_t> apdu, Bytes& out) {
    if (def_->pin && apdu.size() >= 4 &&
        std::equal(def_->pin->header.begin(), def_->pin->header.end(), apdu.begin()))
        return verify(apdu, out);
    // The first row that matches: the exact one, unless a prefix row comes
    // before it.
    thread_local std::string key;
    key.assign(apdu.begin(), apdu.end());
    auto exact = def_->exact.find(key);
    std::size_t i = exact == def_->exact.end() ? def_->rules.size() : exact->second;
    for (std::size_t p : def_->prefixes) {
        if (p >= i) break;
        const Bytes& head = def_->rules[p].command;
        if (apdu.size() >= head.size() && std::equal(head.begin(), head.end(), apdu.begin())) {
            i = p;
            break;
        }
    }
    if (i == def_->rules.size()) {
        out = def_->fallback;
        return;
    }
    const Rule& r = def_->rules[i];
    if (r.needsPin && !verified_) {
        out.assign({0x69, 0x82});
        return;
    }
    std::size_t& k = next_[i];
    out = r.answers[k];
    if (k + 1 < r.answers.size())
        ++k;
    else if (r.cycle)
        k = 0;
}

}  // namespace corvane::readers::script
