// A card script's file and what it holds, read and checked whole.
#include "readers/card_script.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/codec.h"
#include "common/logfmt.h"
#include "pcsc/pcsc.h"
#include "pcsc/statuses.h"
#include "platform/files.h"
#include "readers/script_json.h"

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

bool readBytesMap(ValueReader& r, const bj::value& v, const std::string& at,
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

bool readRule(ValueReader& r, const bj::value& v, const std::string& at, Rule& rule) {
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

// Hexadecimal bytes as ValueReader::hex takes them, decoded without a copy of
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

bool readCard(ValueReader& r, const bj::value& v, const std::string& at, CardDef& card) {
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

bool readReader(ValueReader& r, const bj::value& v, const std::string& at, ReaderDef& reader) {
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

bool readFault(ValueReader& r, const bj::value& v, const std::string& at, Fault& f,
               const Script& s) {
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
    auto it = std::find_if(std::begin(kFaultableCalls), std::end(kFaultableCalls),
                           [&](const FaultableCallName& c) { return c.name == word; });
    if (it == std::end(kFaultableCalls)) {
        std::string list;
        for (const auto& c : kFaultableCalls)
            list += (list.empty() ? "" : ", ") + std::string(c.name);
        return r.fail(at + "/call",
                      fmt::format("unknown call {} (known: {})", logfmt::quote(word), list));
    }
    f.call = it->call;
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
        if (const long named = pcsc::statusNamed(word))
            f.status = named;
        else if (word.starts_with("0x") && ValueReader().code(word, at, code) && code != 0)
            f.status = static_cast<long>(code);
        else
            return r.fail(at + "/status",
                          "not a PC/SC status: give its code (\"0x80100066\") or its name "
                          "(\"unresponsive-card\"), not " +
                              logfmt::quote(word));
    }
    return true;
}

bool readEvent(ValueReader& r, const bj::value& v, const std::string& at, Event& e,
               const Script& s) {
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

bool readScript(ValueReader& r, const bj::value& root, Script& s) {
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

}  // namespace

std::string_view callName(FaultableCall c) {
    return kFaultableCalls[static_cast<std::size_t>(c)].name;
}

const CardDef* Script::card(std::string_view name) const {
    // The pointer leads into the vector and ends with the next card added, so it is for use once
    // the cards are complete.
    for (const auto& c : cards)
        if (c.name == name) return &c;
    return nullptr;
}

int Script::reader(std::string_view name) const {
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (readers[i].name == name) return static_cast<int>(i);
    return -1;
}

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
    ValueReader r;
    if (!readScript(r, p.release(), *s))
        return {nullptr, fmt::format("{}: at {}: {}", path, r.fault->where, r.fault->what)};
    return {std::move(s), {}};
}

Loaded load(const std::string& path) {
    // Only a regular file is read, at most kMaxFile of it: a device would be
    // read for ever and a FIFO waited on.
    using Result = platform::RegularFile::Result;
    auto file = platform::readRegularFile(path, kMaxFile);
    switch (file.result) {
        case Result::Read:
            return parse(file.text, path);
        case Result::Unreadable:
            return {nullptr, fmt::format("{}: cannot be read", path)};
        case Result::NotRegular:
            return {nullptr,
                    fmt::format("{}: not a regular file: a card script is read from a file", path)};
        case Result::TooLarge:
            break;
    }
    return {nullptr,
            fmt::format("{}: a card script holds at most {} bytes (4 MiB)", path, kMaxFile)};
}

}  // namespace corvane::readers::script
