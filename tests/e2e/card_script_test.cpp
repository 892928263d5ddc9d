// Card scripts (-mock-cards): one table of scenarios played twice, against
// the script's simulated readers and against pcscd with the vpcd driver and
// our virtual card answering from the same card of the same script, with the
// same answers; and scripts that cannot be used, refused at start.
#include "readers/card_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "environment.h"
#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace bj = boost::json;

const std::string kR0 = kReader0;
const std::string kR1 = kReader1;

// The readers bear vpcd's names, so that a request reads the same on both;
// the first gives the card's ATR as the attribute vpcd does.
const std::string kScript = R"({
  "readers": [ { "name": "Virtual PCD 00 00", "attributes": { "0x0303": "3B 02 14 50" } },
               { "name": "Virtual PCD 00 01" } ],
  "cards": {
    "counter": {
      "atr": "3B 02 14 50", "protocol": "t0",
      "commands": [
        { "command": "00 A4 04 00 02 3F 00", "answer": "90 00" },
        { "command": "80 CA 00 01 00", "answers": ["00 01 90 00", "00 02 90 00", "00 03 90 00", "00 04 90 00",
                                                "00 05 90 00"] },
        { "prefix": "00 B2", "answer": "01 02 03 90 00" }
      ],
      "default": "6D 00"
    },
    "identity": {
      "atr": "3B 02 14 51", "protocol": "t0",
      "pin": { "verify": "00 20 00 81", "value": "31 32 33 34", "tries": 3 },
      "commands": [ { "prefix": "00 B0", "needsPin": true, "answer": "4A 4F 90 00" } ]
    }
  },
  "faults": [ { "reader": "Virtual PCD 00 01", "call": "transmit", "nth": 2, "removeCard": true } ]
})";

// One place a scenario runs: a service, two connections, and a hand that
// puts the scenario's card into a reader and takes it out.
struct Target {
    virtual ~Target() = default;
    virtual void insert(int reader, const std::string& card) = 0;
    virtual void remove(int reader) = 0;
    std::unique_ptr<Process> service;
    int port = 0;
    std::unique_ptr<WsClient> clients[2];
};

std::string writeScript(const std::string& text) {
    char path[] = "/tmp/corvane-cards-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        ::write(fd, text.data(), text.size());
        ::close(fd);
    }
    return path;
}

struct ScriptTarget : Target {
    ScriptTarget() {
        path = writeScript(kScript);
        service = startMock(port, {"-mock-cards", path});
        for (auto& c : clients) c = WsClient::connect(port);
        hand = WsClient::connect(port);
    }
    ~ScriptTarget() override { ::unlink(path.c_str()); }
    void insert(int reader, const std::string& card) override {
        EXPECT_EQ(hand->result("InsertCard", "[\"" + (reader ? kR1 : kR0) + "\",\"" + card + "\"]"),
                  "true");
    }
    void remove(int reader) override {
        EXPECT_EQ(hand->result("SimulateCard", "[\"" + (reader ? kR1 : kR0) + "\",false]"), "true");
    }
    std::string path;
    std::unique_ptr<WsClient> hand;
};

struct PcscdTarget : Target {
    PcscdTarget() {
        service = startReal(port);
        EXPECT_TRUE(waitListening(port));
        for (auto& c : clients) c = WsClient::connect(port);
    }
    void insert(int reader, const std::string& card) override {
        std::string err;
        VirtualCard& v = reader ? card1 : card0;
        ASSERT_TRUE(v.answerFrom(kScript, card, reader ? kR1 : kR0, err)) << err;
        ASSERT_TRUE(v.insert());
    }
    void remove(int reader) override { (reader ? card1 : card0).remove(); }
    VirtualCard card0{Pcscd::cardPort(0)};
    VirtualCard card1{Pcscd::cardPort(1)};
};

// One step of a scenario. Args may name what earlier answers gave: $ctxN
// and $hN (the context and last handle of connection N), $evN (the event
// state of the first reader of its last status change).
struct Step {
    enum Kind { Call, Send, Read, ReadTwo, Quiet, Insert, Remove } kind;
    int conn = 0;
    std::string method;  // Insert: the card
    std::string args;    // Insert, Remove: the reader, "0" or "1"
    std::string want;    // the answer, normalised (see Normaliser); "" for any
    // The two sides answer this step differently; the step's comment says why.
    bool differs = false;
    std::string other{};  // ReadTwo: the other answer, the two in either order
};

Step call(int conn, std::string method, std::string args, std::string want = "") {
    return {Step::Call, conn, std::move(method), std::move(args), std::move(want)};
}
Step send(int conn, std::string method, std::string args) {
    return {Step::Send, conn, std::move(method), std::move(args), ""};
}
Step read(int conn, std::string want = "") {
    return {Step::Read, conn, "", "", std::move(want)};
}
// Two answers, in either order: calls on PC/SC contexts are answered as they
// end, so a cancel may be answered before the wait it ends.
Step readTwo(int conn, std::string want, std::string other) {
    Step st{Step::ReadTwo, conn, "", "", std::move(want)};
    st.other = std::move(other);
    return st;
}
// Nothing comes on the connection for a while: its call waits.
Step quiet(int conn) {
    return {Step::Quiet, conn, "", "", ""};
}
Step insert(int reader, std::string card) {
    return {Step::Insert, 0, std::move(card), std::to_string(reader), ""};
}
Step remove(int reader) {
    return {Step::Remove, 0, "", std::to_string(reader), ""};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const std::string kCtx0 = "$ctx0", kCtx1 = "$ctx1";

std::string states(const std::string& ctx, const std::string& reader, const std::string& current,
                   const std::string& timeout) {
    return "[" + ctx + ",[{\"reader\":\"" + reader + "\",\"currentState\":" + current + "}]," +
           timeout + "]";
}
std::string connectArgs(const std::string& ctx, const std::string& reader, const char* share) {
    return "[" + ctx + ",\"" + reader + "\",\"" + share + "\",[\"t0\",\"t1\"]]";
}
std::string onHandle(int conn, const std::string& more = "") {
    const std::string n = std::to_string(conn);
    return "[$ctx" + n + ",$h" + n + (more.empty() ? "" : "," + more) + "]";
}

const char* kOk = R"({"ok":true})";
// The card's ATR as vpcd's driver gives it (TAG_IFD_ATR); the script's first
// reader gives it too.
constexpr uint32_t kAtrAttribute = 0x0303;
const char* kSharing = R"({"code":"0x8010000B","name":"sharing-violation","ok":false})";
const char* kResetCard = R"({"code":"0x80100068","name":"reset-card","ok":false})";

std::vector<Scenario> scenarios() {
    const auto transmit = [](int conn, const std::string& hex, std::string want = "") {
        return call(conn, "SCardTransmit", onHandle(conn, "\"" + hex + "\""), std::move(want));
    };
    const std::string counter = "80CA000100";
    return {
        {"insertion and removal",
         {
             call(0, "SCardEstablishContext", "[]"),
             call(
                 0, "SCardGetStatusChange", states(kCtx0, kR0, "0", "0"),
                 R"({"ok":true,"readers":[{"atr":"","count":0,"eventState":18,"reader":"Virtual PCD 00 00"}]})"),
             send(0, "SCardGetStatusChange", states(kCtx0, kR0, "$ev0", "10000")),
             quiet(0),
             insert(0, "counter"),
             read(
                 0,
                 R"({"ok":true,"readers":[{"atr":"OwIUUA==","count":1,"eventState":34,"reader":"Virtual PCD 00 00"}]})"),
             send(0, "SCardGetStatusChange", states(kCtx0, kR0, "$ev0", "10000")),
             remove(0),
             read(
                 0,
                 R"({"ok":true,"readers":[{"atr":"","count":2,"eventState":18,"reader":"Virtual PCD 00 00"}]})"),
             call(0, "SCardGetStatusChange", states(kCtx0, kR0, "$ev0", "200"),
                  R"({"code":"0x8010000A","ok":false})"),
             // A wait without a limit, ended by SCardCancel.
             send(0, "SCardGetStatusChange", states(kCtx0, kR0, "$ev0", "null")),
             quiet(0),
             send(0, "SCardCancel", "[$ctx0]"),
             readTwo(0, R"({"code":"0x80100002","ok":false})", kOk),
             // The alias methods' waits.
             call(1, "AttachReader", "[\"r\",\"" + kR0 + "\"]", "true"),
             call(1, "WaitCardInsertion", "[\"r\",300]", "false"),
             send(1, "WaitCardInsertion", "[\"r\",10000]"),
             quiet(1),
             insert(0, "counter"),
             read(1, "true"),
             call(1, "GetCardStatus", "[\"r\"]"),
             send(1, "WaitCardRemoval", "[\"r\",10000]"),
             remove(0),
             read(1, "true"),
             send(1, "WaitCardInsertion", "[\"r\"]"),
             quiet(1),
             call(0, "SimulateCard", "[\"x\",true]", "false"),  // a step on the other connection
             send(1, "CancelWait", "[]"),
             read(1, "false"),
             read(1, "true"),
         }},
        {"exclusive against shared",
         {
             insert(0, "counter"),
             call(0, "SCardEstablishContext", "[]"),
             call(1, "SCardEstablishContext", "[]"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "exclusive")),
             call(1, "SCardConnect", connectArgs(kCtx1, kR0, "shared"), kSharing),
             call(0, "SCardGetStatusChange", states(kCtx0, kR0, "0", "0")),
             call(0, "SCardDisconnect", onHandle(0, "\"leave\""), kOk),
             call(1, "SCardConnect", connectArgs(kCtx1, kR0, "shared")),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "exclusive"), kSharing),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(0, "SCardGetStatusChange", states(kCtx0, kR0, "0", "0")),
             call(0, "SCardConnect", connectArgs(kCtx0, kR1, "shared"),
                  R"({"code":"0x8010000C","name":"no-smartcard","ok":false})"),
         }},
        {"transactions across two connections",
         {
             insert(0, "counter"),
             call(0, "SCardEstablishContext", "[]"),
             call(1, "SCardEstablishContext", "[]"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(1, "SCardConnect", connectArgs(kCtx1, kR0, "shared")),
             call(0, "SCardBeginTransaction", onHandle(0), kOk),
             // The second connection's exchange waits for the transaction:
             // the counter's next value is its once the first has ended.
             send(1, "SCardTransmit", onHandle(1, "\"" + counter + "\"")),
             quiet(1),
             transmit(0, counter, R"({"data":"AAGQAA==","ok":true})"),
             transmit(0, counter, R"({"data":"AAKQAA==","ok":true})"),
             call(0, "SCardEndTransaction", onHandle(0, "\"leave\""), kOk),
             read(1, R"({"data":"AAOQAA==","ok":true})"),
             call(1, "SCardTransmit", onHandle(1, "[0,164,4,0,2,63,0]"),
                  R"({"data":"kAA=","ok":true})"),
             call(1, "SCardBeginTransaction", onHandle(1), kOk),
             send(0, "SCardBeginTransaction", onHandle(0)),
             quiet(0),
             call(1, "SCardEndTransaction", onHandle(1, "\"leave\""), kOk),
             read(0, kOk),
             call(0, "SCardEndTransaction", onHandle(0, "\"leave\""), kOk),
             call(0, "SCardEndTransaction", onHandle(0, "\"leave\""),
                  R"({"code":"0x80100016","name":"not-transacted","ok":false})"),
             // The alias methods: a second connection's transaction waits.
             call(0, "AttachReader", "[\"a\",\"" + kR0 + "\"]", "true"),
             call(0, "ConnectToCard", "[\"a\"]", "true"),
             call(1, "AttachReader", "[\"b\",\"" + kR0 + "\"]", "true"),
             call(1, "ConnectToCard", "[\"b\"]", "true"),
             call(0, "BeginTransaction", "[\"a\"]", "true"),
             send(1, "BeginTransaction", "[\"b\"]"),
             quiet(1),
             call(0, "SendRawCmd", "[\"a\",null,\"" + counter + "\"]", "\"AASQAA==\""),
             call(0, "EndTransaction", "[\"a\"]", "true"),
             read(1, "true"),
             call(1, "SendRawCmd", "[\"b\",null,\"" + counter + "\"]", "\"AAWQAA==\""),
             call(1, "EndTransaction", "[\"b\"]", "true"),
         }},
        {"each disposition",
         {
             insert(0, "counter"),
             call(0, "SCardEstablishContext", "[]"),
             call(1, "SCardEstablishContext", "[]"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(1, "SCardConnect", connectArgs(kCtx1, kR0, "shared")),
             transmit(1, counter),  // 00 01
             transmit(1, counter),  // 00 02
             // A reset: the card starts over, and the other handle hears of it.
             call(0, "SCardDisconnect", onHandle(0, "\"reset\""), kOk),
             transmit(1, counter, kResetCard),
             call(1, "SCardReconnect", onHandle(1, "\"shared\",[\"t0\"],\"leave\"")),
             transmit(1, counter),  // 00 01 again
             call(1, "SCardStatus", onHandle(1)),
             // Eject: the virtual reader has no mechanism, the card stays.
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(0, "SCardDisconnect", onHandle(0, "\"eject\""), kOk),
             transmit(1, counter),
             // Leave: nothing happens to the card.
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(0, "SCardDisconnect", onHandle(0, "\"leave\""), kOk),
             transmit(1, counter),
             // Unpowered: the card starts over, as after a reset.
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(0, "SCardDisconnect", onHandle(0, "\"unpower\""), kOk),
             transmit(1, counter, kResetCard),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(1, "SCardReconnect", onHandle(1, "\"shared\",[\"t0\"],\"leave\"")),
             transmit(1, counter, R"({"data":"AAGQAA==","ok":true})"),
             // A transaction ended with a reset resets its own handle too.
             call(1, "SCardBeginTransaction", onHandle(1), kOk),
             call(1, "SCardEndTransaction", onHandle(1, "\"reset\""), kOk),
             transmit(1, counter),
             call(1, "SCardReconnect", onHandle(1, "\"shared\",[\"t0\"],\"reset\"")),
             transmit(1, counter),
         }},
        {"the PIN sequence",
         {
             insert(0, "identity"),
             call(0, "AttachReader", "[\"id\",\"" + kR0 + "\"]", "true"),
             call(0, "ConnectToCard", "[\"id\"]", "true"),
             call(0, "SendRawCmd", "[\"id\",null,\"00B0000000\"]", "\"aYI=\""),          // 69 82
             call(0, "SendRawCmd", "[\"id\",null,\"0020008100\"]", "\"Y8M=\""),          // 63 C3
             call(0, "SendRawCmd", "[\"id\",null,\"002000810439393939\"]", "\"Y8I=\""),  // 63 C2
             call(0, "SendRawCmd", "[\"id\",null,\"002000810431323334\"]", "\"kAA=\""),
             call(0, "SendRawCmd", "[\"id\",null,\"00B0000000\"]", "\"Sk+QAA==\""),
             call(0, "SendRawCmd", "[\"id\",null,\"0020008100\"]", "\"kAA=\""),
             // A transaction the service ends resets the card: the PIN must be
             // given again.
             call(0, "BeginTransaction", "[\"id\"]", "true"),
             call(0, "DisconnectFromReader", "[\"id\"]"),
             call(1, "SCardEstablishContext", "[]"),
             call(1, "SCardConnect", connectArgs(kCtx1, kR0, "shared")),
             call(1, "SCardTransmit", onHandle(1, "\"00B0000000\"")),
             call(1, "SCardReconnect", onHandle(1, "\"shared\",[\"t0\"],\"reset\"")),
             call(1, "SCardTransmit", onHandle(1, "\"00B0000000\""),
                  R"({"data":"aYI=","ok":true})"),
             call(1, "SCardTransmit", onHandle(1, "\"002000810439393939\"")),  // 63 C2
             call(1, "SCardTransmit", onHandle(1, "\"002000810439393939\"")),  // 63 C1
             call(1, "SCardTransmit", onHandle(1, "\"002000810439393939\""),
                  R"({"data":"Y8A=","ok":true})"),
             call(1, "SCardTransmit", onHandle(1, "\"002000810431323334\""),
                  R"({"data":"aYM=","ok":true})"),  // blocked
             call(1, "SCardTransmit", onHandle(1, "\"00B0000000\""),
                  R"({"data":"aYI=","ok":true})"),
         }},
        {"a direct connection beside a negotiated card",
         {
             insert(0, "counter"),
             call(0, "SCardEstablishContext", "[]"),
             call(1, "SCardEstablishContext", "[]"),
             // Nothing negotiated yet: a direct connection has no protocol,
             // whatever it asks for.
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",[\"t1\"]]"),
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",[\"t0\"]]"),
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",null]"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared"),
                  R"({"handle":1,"ok":true,"protocol":"t0"})"),
             // Once a handle has negotiated, the card's protocol is every
             // handle's: the direct one opened before, and those opened now.
             call(1, "SCardStatus", onHandle(1)),
             call(1, "SCardTransmit", onHandle(1, "\"80CA000100\",\"t0\"")),
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",null]"),
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",[\"t1\"]]"),
             call(1, "SCardStatus", onHandle(1)),
             call(1, "SCardReconnect", onHandle(1, "\"direct\",[\"t1\"],\"leave\"")),
             // A reset and a removal leave the card to be negotiated anew.
             call(0, "SCardDisconnect", onHandle(0, "\"reset\""), kOk),
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",null]"),
             call(1, "SCardStatus", onHandle(1)),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             remove(0),
             insert(0, "counter"),
             call(0, "SCardGetStatusChange", states(kCtx0, kR0, "0", "0")),
             call(1, "SCardConnect", "[$ctx1,\"" + kR0 + "\",\"direct\",null]"),
         }},
        {"attributes beside another handle's transaction and after a reset",
         {
             insert(0, "counter"),
             call(0, "SCardEstablishContext", "[]"),
             call(1, "SCardEstablishContext", "[]"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR0, "shared")),
             call(1, "SCardConnect", connectArgs(kCtx1, kR0, "shared")),
             call(0, "SCardGetAttrib", onHandle(0, std::to_string(kAtrAttribute)),
                  R"({"data":"OwIUUA==","ok":true})"),
             // Another handle's transaction: both answer sharing-violation at
             // once, before anything else is looked at.
             call(1, "SCardBeginTransaction", onHandle(1), kOk),
             call(0, "SCardGetAttrib", onHandle(0, std::to_string(kAtrAttribute)), kSharing),
             call(0, "SCardSetAttrib", onHandle(0, "65792,[1]"), kSharing),
             call(1, "SCardEndTransaction", onHandle(1, "\"leave\""), kOk),
             // The card reset through the other handle: reset-card until
             // this one reconnects.
             call(1, "SCardDisconnect", onHandle(1, "\"reset\""), kOk),
             call(0, "SCardGetAttrib", onHandle(0, std::to_string(kAtrAttribute)), kResetCard),
             call(0, "SCardSetAttrib", onHandle(0, "65792,[1]"), kResetCard),
             call(0, "SCardReconnect", onHandle(0, "\"shared\",[\"t0\"],\"leave\"")),
             call(0, "SCardGetAttrib", onHandle(0, std::to_string(kAtrAttribute)),
                  R"({"data":"OwIUUA==","ok":true})"),
             // No value: refused before the handle is looked at.
             call(0, "SCardSetAttrib", onHandle(0, "65792,[]"),
                  R"({"code":"0x80100004","ok":false})"),
         }},
        {"a removal during an exchange",
         {
             insert(1, "counter"),
             call(0, "SCardEstablishContext", "[]"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR1, "shared")),
             call(0, "SCardGetStatusChange", states(kCtx0, kR1, "0", "0")),
             transmit(0, counter, R"({"data":"AAGQAA==","ok":true})"),
             // The card leaves while it is asked. vpcd answers that exchange
             // with no bytes at all and success, and pcscd then reports
             // not-transacted until its next poll of the reader; the script
             // answers not-transacted at once, as a reader's driver reports
             // an exchange it could not end, and the card is gone at once.
             {Step::Call, 0, "SCardTransmit", onHandle(0, "\"" + counter + "\""), "", true},
             // Once pcscd has seen the reader empty, both agree again.
             call(
                 0, "SCardGetStatusChange", states(kCtx0, kR1, "$ev0", "3000"),
                 R"({"ok":true,"readers":[{"atr":"","count":1,"eventState":18,"reader":"Virtual PCD 00 01"}]})"),
             transmit(0, counter, R"({"code":"0x80100069","name":"removed-card","ok":false})"),
             call(0, "SCardStatus", onHandle(0),
                  R"({"code":"0x80100069","name":"removed-card","ok":false})"),
             call(0, "SCardConnect", connectArgs(kCtx0, kR1, "shared"),
                  R"({"code":"0x8010000C","name":"no-smartcard","ok":false})"),
         }},
    };
}

// An answer as the two sides can agree on it: a reader's event count is
// counted from the first one the scenario saw of that reader (pcscd's count
// since it started), and the flags pcscd sets by its own timers (unpowered,
// a card it powered down while no one had it open) are left out.
struct Normaliser {
    std::map<std::string, int64_t> base;
    std::string operator()(const std::string& answer) {
        bj::error_code ec;
        bj::value v = bj::parse(answer, ec);
        if (ec || !v.is_object()) return answer;
        bj::object& o = v.as_object();
        if (auto* rs = o.if_contains("readers"); rs && rs->is_array()) {
            for (auto& r : rs->as_array()) {
                if (!r.is_object() || !r.as_object().contains("eventState")) continue;
                bj::object& ro = r.as_object();
                const int64_t ev = ro["eventState"].to_number<int64_t>();
                const std::string name(ro["reader"].as_string());
                const int64_t count = ev >> 16;
                if (!base.count(name)) base[name] = count;
                ro["count"] = count - base[name];
                ro["eventState"] = ev & 0xFFFF & ~int64_t{0x400};  // unpowered
            }
        }
        if (auto* st = o.if_contains("state"); st && st->is_number())
            o["state"] = st->to_number<int64_t>() & 0xFFFF;
        return bj::serialize(v);
    }
};

// What each step answered, in order.
std::vector<std::string> play(Target& t, const Scenario& s) {
    std::vector<std::string> seen;
    std::map<std::string, std::string> vars;
    Normaliser normal;
    auto expand = [&](std::string args) {
        for (const auto& [name, value] : vars) {
            for (std::size_t at; (at = args.find(name)) != std::string::npos;)
                args.replace(at, name.size(), value);
        }
        return args;
    };
    auto keep = [&](int conn, const std::string& answer) {
        bj::error_code ec;
        bj::value v = bj::parse(answer, ec);
        if (ec || !v.is_object()) return;
        const std::string n = std::to_string(conn);
        const bj::object& o = v.as_object();
        if (auto* c = o.if_contains("context")) vars["$ctx" + n] = bj::serialize(*c);
        if (auto* h = o.if_contains("handle")) vars["$h" + n] = bj::serialize(*h);
        if (auto* rs = o.if_contains("readers");
            rs && rs->is_array() && !rs->as_array().empty() && rs->as_array()[0].is_object())
            if (auto* ev = rs->as_array()[0].as_object().if_contains("eventState"))
                vars["$ev" + n] = bj::serialize(*ev);
    };
    auto result = [](const std::string& frame) {
        bj::error_code ec;
        bj::value v = bj::parse(frame, ec);
        if (ec || !v.is_object()) return frame;
        const bj::value* r = v.as_object().if_contains("result");
        return r ? bj::serialize(*r) : std::string("<none>");
    };
    int id = 0;
    for (const Step& step : s.steps) {
        WsClient& c = *t.clients[step.conn];
        std::string got;
        switch (step.kind) {
            case Step::Call:
                got = c.result(step.method, expand(step.args), 15s);
                break;
            case Step::Send:
                c.sendText(rpc("s" + std::to_string(++id), step.method, expand(step.args)));
                continue;
            case Step::Read: {
                auto frame = c.read(15s);
                got = frame ? result(*frame) : "<nothing>";
                break;
            }
            case Step::ReadTwo: {
                std::vector<std::string> two,
                    want{bj::serialize(bj::parse(step.want)), bj::serialize(bj::parse(step.other))};
                for (int i = 0; i < 2; ++i) {
                    auto frame = c.read(15s);
                    two.push_back(normal(frame ? result(*frame) : "<nothing>"));
                }
                std::sort(two.begin(), two.end());
                std::sort(want.begin(), want.end());
                EXPECT_EQ(two, want) << s.name << ", step " << seen.size();
                seen.push_back(two[0] + " " + two[1]);
                continue;
            }
            case Step::Quiet:
                got = c.quiet(400ms) ? "quiet" : "an answer came";
                break;
            case Step::Insert:
                t.insert(std::stoi(step.args), step.method);
                continue;
            case Step::Remove:
                t.remove(std::stoi(step.args));
                continue;
        }
        keep(step.conn, got);
        got = normal(got);
        if (!step.want.empty()) {
            EXPECT_EQ(got, bj::serialize(bj::parse(step.want)))
                << s.name << ", step " << seen.size();
        }
        seen.push_back(step.differs ? "<differs>" : got);
    }
    return seen;
}

struct CardScriptParity : ::testing::TestWithParam<std::size_t> {};

TEST_P(CardScriptParity, TheScriptAnswersAsPcscdWithTheSameCard) {
    REQUIRE_PCSCD();
    const Scenario s = scenarios()[GetParam()];
    std::vector<std::string> viaScript, viaPcscd;
    {
        ScriptTarget t;
        viaScript = play(t, s);
    }
    {
        PcscdTarget t;
        viaPcscd = play(t, s);
    }
    ASSERT_EQ(viaScript.size(), viaPcscd.size());
    for (std::size_t i = 0; i < viaScript.size(); ++i)
        EXPECT_EQ(viaScript[i], viaPcscd[i]) << s.name << ", answer " << i;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CardScriptParity,
                         ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const auto& info) {
                             std::string n = scenarios()[info.param].name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A script that cannot be used ends start-up with status 2 and one line that
// names the file and the place in it; nothing is served.
TEST(CardScriptRefused, BadScriptsNameTheFileAndThePlace) {
    // Values past what PC/SC carries.
    const std::string big(2 * 65545, 'A');
    // An object of many members, the last one named as the first.
    std::string many;
    for (int i = 1; i <= 40; ++i) many += "\"" + std::to_string(i) + "\": \"90 00\", ";
    many += "\"1\": \"90 00\"";
    struct Case {
        std::string script;
        const char* place;  // after the file's name
        const char* what;
    };
    const Case cases[] = {
        {"{\n  \"readers\": [\n    {\"name\": \"r\",}\n  ]\n}", ":3:18: ", "not JSON"},
        {"{\"readers\": [", ":1:14: ", "not JSON"},
        {"[]", ": at /: ", "must be an object, not an array"},
        {R"({"readers": {}})", ": at /readers: ", "must be an array, not an object"},
        {R"({"readers": [{"name": 7}]})", ": at /readers/0/name: ", "must be a text, not a number"},
        {R"({"readers": [{"name": "r", "colour": "red"}]})",
         ": at /readers/0/colour: ", "unknown member \"colour\""},
        {R"({"readers": [{"name": "r", "card": "nope"}]})",
         ": at /readers/0/card: ", "no card named \"nope\" in /cards"},
        {R"({"readers": [{"name": "r"}, {"name": "r"}]})",
         ": at /readers/1/name: ", "a second reader named \"r\""},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 0G"}}})",
         ": at /cards/c/atr: ", "not hexadecimal bytes: invalid hex digit 'G' at offset 3"},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "commands": [{"command": "00", "answer": "9"}]}}})",
         ": at /cards/c/commands/0/answer: ",
         "not hexadecimal bytes: odd number of hex digits (1)"},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "commands": [{"command": "00"}]}}})",
         ": at /cards/c/commands/0: ", "give one of \"answer\" and \"answers\""},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "protocol": "t2"}}})",
         ": at /cards/c/protocol: ", "must be \"t0\" or \"t1\""},
        {R"({"readers": [{"name": "r"}], "faults": [{"reader": "r", "call": "transmit", "status": "bad"}]})",
         ": at /faults/0/status: ", "not a PC/SC status"},
        {R"({"readers": [{"name": "r"}], "faults": [{"reader": "q", "call": "transmit", "removeCard": true}]})",
         ": at /faults/0/reader: ", "no reader named \"q\" in /readers"},
        {R"({"readers": [{"name": "r"}], "schedule": [{"at": -1, "reader": "r", "remove": true}]})",
         ": at /schedule/0/at: ", "must be from 0 to"},
        // What JSON would take silently: a member given twice keeps its last value.
        {R"({"readers": [{"name": "r"}], "readers": []})",
         ": at /readers: ", "a second member named \"readers\""},
        {R"({"readers": [{"name": "r", "name": "s"}]})",
         ": at /readers/0/name: ", "a second member named \"name\""},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00"}, "c": {"atr": "3B 01"}}})",
         ": at /cards/c: ", "a second member named \"c\""},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "pin": {"verify": "00 20 00 81", "value": "31", "value": "32"}}}})",
         ": at /cards/c/pin/value: ", "a second member named \"value\""},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "commands": [{"command": "00", "answer": "90 00"}, {"command": "00", "command": "01", "answer": "90 00"}]}}})",
         ": at /cards/c/commands/1/command: ", "a second member named \"command\""},
        {R"({"readers": [{"name": "r", "control": {)" + many + "}}]}",
         ": at /readers/0/control/1: ", "a second member named \"1\""},
        {R"({"readers": [{"name": "r", "control": {"1": "90 00", "0x1": "90 00"}}]})",
         ": at /readers/0/control/0x1: ", "a second entry for 0x1"},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "commands": [{"command": "00", "answer": ")" +
             big + R"("}]}}})",
         ": at /cards/c/commands/0/answer: ", "holds at most 65538 bytes"},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "default": ")" + big +
             R"("}}})",
         ": at /cards/c/default: ", "holds at most 65538 bytes"},
        {R"({"readers": [{"name": "r"}], "cards": {"c": {"atr": "3B 00", "commands": [{"prefix": ")" +
             big + R"(", "answer": "90 00"}]}}})",
         ": at /cards/c/commands/0/prefix: ", "holds at most 65544 bytes"},
        {R"({"readers": [{"name": "r", "attributes": {"65792": ")" + std::string(2 * 265, 'A') +
             R"("}}]})",
         ": at /readers/0/attributes/65792: ", "holds at most 264 bytes"},
        {R"({"readers": [{"name": "r"}], "cards": {")" + std::string(128, 'c') +
             R"(": {"atr": "3B 00"}}})",
         ": at /cards/", "a card's name holds from 1 to 127 bytes"},
        {R"({"readers": [{"name": "r"}], "x": ")" + std::string(5 << 20, ' ') + R"("})", ": ",
         "a card script holds at most 4194304 bytes"},
    };
    for (const Case& c : cases) {
        const std::string path = writeScript(c.script);
        const int port = freePort();
        auto p =
            Process::start({CORVANE_BINARY, "-mock-cards", path, "-port", std::to_string(port)});
        const auto status = p->waitExit();
        const std::string err = p->err();
        ::unlink(path.c_str());
        EXPECT_EQ(status, std::optional<int>(2)) << c.script.substr(0, 200);
        EXPECT_NE(err.find("Card script refused: " + path + c.place), std::string::npos)
            << c.script.substr(0, 200) << "\n"
            << err.substr(0, 300);
        EXPECT_NE(err.find(c.what), std::string::npos) << err.substr(0, 300);
        EXPECT_EQ(err.find("Corvane starting"), std::string::npos) << err.substr(0, 300);
        EXPECT_FALSE(waitListening(port, 100ms)) << c.script.substr(0, 200);
    }
    // Only a regular file is read: a device would be read for ever, a FIFO
    // waited on.
    char fifoDir[] = "/tmp/corvane-fifo-XXXXXX";
    ASSERT_TRUE(mkdtemp(fifoDir));
    const std::string fifo = std::string(fifoDir) + "/cards.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file :
         {std::string("/dev/zero"), std::string("/dev/urandom"), fifo, std::string(fifoDir)}) {
        auto p = Process::start({CORVANE_BINARY, "-mock-cards", file, "-port", "0"});
        const auto status = p->waitExit(2s);
        EXPECT_EQ(status, std::optional<int>(2)) << file;
        EXPECT_NE(p->err().find("Card script refused: " + file + ": not a regular file"),
                  std::string::npos)
            << p->err();
    }
    std::filesystem::remove_all(fifoDir);
    // A file that is not there.
    auto p = Process::start({CORVANE_BINARY, "-mock-cards", "/nonexistent/cards.json"});
    EXPECT_EQ(p->waitExit(), std::optional<int>(2));
    EXPECT_NE(p->err().find("Card script refused: /nonexistent/cards.json: cannot be read"),
              std::string::npos)
        << p->err();
}

// RestoreCard puts a reader back as the script starts it, so that each test
// of a page starts from the same card whatever the one before did: the PIN's
// tries, the sequences and the faults' counts start over, the card comes in
// anew (handles on the old one see it gone, watchers both events), and a
// reader that starts empty is emptied.
TEST(CardScriptRestore, AReaderStartsAgainAsTheScriptSays) {
    const std::string path = writeScript(R"({
      "readers": [ { "name": "R", "card": "id" }, { "name": "S" } ],
      "cards": { "id": { "atr": "3B 00",
                         "pin": { "verify": "00 20 00 81", "value": "31 32", "tries": 3 },
                         "commands": [ { "command": "00 84 00 00 02",
                                         "answers": ["01 01 90 00", "02 02 90 00"] } ] } },
      "faults": [ { "reader": "R", "call": "transmit", "nth": 4, "status": "unresponsive-card" } ]
    })");
    int port = 0;
    auto p = startMock(port, {"-mock-cards", path});
    auto c = WsClient::connect(port), watcher = WsClient::connect(port);
    ASSERT_TRUE(c && watcher);
    ASSERT_EQ(watcher->result("WatchReaders", "[]"), "true");
    auto send = [&](const char* hex) {
        return c->result("SendRawCmd", std::string(R"(["r",null,")") + hex + "\"]");
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(c->result("AttachReader", R"(["r","R"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
        EXPECT_EQ(send("0020008100"), "\"Y8M=\"");      // 63 C3: three tries
        EXPECT_EQ(send("0084000002"), "\"AQGQAA==\"");  // the first of the sequence
        EXPECT_EQ(send("0020008102"
                       "3939"),
                  "\"Y8I=\"");  // a wrong PIN: 63 C2
        EXPECT_EQ(c->result("RestoreCard", R"(["R"])"), "true");
        // The old card's handle is dead; the new card is a fresh one.
        EXPECT_EQ(send("0020008100"), "\"\"");
        for (const char* type : {"\"CardRemoved\"", "\"CardInserted\""}) {
            auto event = watcher->notification(2s);
            ASSERT_TRUE(event) << type;
            EXPECT_NE(event->find(type), std::string::npos) << *event;
        }
    }
    // A reader that starts empty is emptied; a name that is no reader fails.
    EXPECT_EQ(c->result("InsertCard", R"(["S","id"])"), "true");
    EXPECT_EQ(c->result("RestoreCard", R"(["S"])"), "true");
    EXPECT_NE(c->result("ListReaders", "[]").find(R"({"atr":"","cardPresent":false,"name":"S"})"),
              std::string::npos);
    EXPECT_EQ(c->result("RestoreCard", R"(["T"])"), "false");
    EXPECT_NE(c->result("GetLastError", "[]").find(R"(No reader named \"T\")"), std::string::npos);
    ::unlink(path.c_str());
}

// An injected status. It is not in the table above: a card behind vpcd can
// be slow, silent or gone, but cannot make pcscd answer a status of its
// choosing. The n-th call of its kind on its reader answers it, over every
// connection; the calls before and after reach the card.
TEST(CardScriptFaults, TheNthCallOfAKindAnswersTheStatus) {
    const std::string path = writeScript(R"({
      "readers": [ { "name": "R", "card": "c" } ],
      "cards": { "c": { "atr": "3B 00", "commands": [ { "prefix": "00", "answer": "90 00" } ] } },
      "faults": [ { "reader": "R", "call": "transmit", "nth": 3, "status": "unresponsive-card" },
                  { "reader": "R", "call": "beginTransaction", "nth": 1, "status": "0x80100010" } ]
    })");
    int port = 0;
    auto p = startMock(port, {"-mock-cards", path});
    auto a = WsClient::connect(port), b = WsClient::connect(port);
    for (WsClient* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->result("AttachReader", R"(["r","R"])"), "true");
        EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    }
    EXPECT_EQ(a->result("SendRawCmd", R"(["r",null,[0,1,2]])"), "\"kAA=\"");
    EXPECT_EQ(b->result("SendRawCmd", R"(["r",null,[0,1,2]])"), "\"kAA=\"");
    EXPECT_EQ(a->result("SendRawCmd", R"(["r",null,[0,1,2]])"), "\"\"");
    EXPECT_EQ(
        a->result("GetLastError", "[]"),
        R"x({"code":"0x80100066","message":"Failed to transmit APDU: Card is unresponsive. (0x80100066)","method":"SendRawCmd"})x");
    EXPECT_EQ(b->result("SendRawCmd", R"(["r",null,[0,1,2]])"), "\"kAA=\"");
    EXPECT_EQ(a->result("BeginTransaction", R"(["r"])"), "false");
    EXPECT_EQ(a->result("BeginTransaction", R"(["r"])"), "true");
    ::unlink(path.c_str());
}

// A command as ISO 7816-4 reads it: the four header bytes, then nothing,
// Le, or Lc with that many bytes of data and maybe Le, each in its short or
// its extended form. fault says why it is none of these.
struct Apdu {
    std::string fault;
    std::size_t le = 0;  // the most it asks for (0: no Le)
};
Apdu readApdu(const std::vector<uint8_t>& c) {
    const std::size_t n = c.size();
    auto shortLe = [](uint8_t b) { return b ? std::size_t{b} : std::size_t{256}; };
    auto longLe = [](uint8_t hi, uint8_t lo) {
        const std::size_t v = std::size_t{hi} << 8 | lo;
        return v ? v : std::size_t{65536};
    };
    if (n < 4) return {"shorter than its header"};
    if (n == 4) return {};
    if (n == 5) return {"", shortLe(c[4])};
    if (c[4] != 0) {
        const std::size_t lc = c[4];
        if (n == 5 + lc) return {};
        if (n == 6 + lc) return {"", shortLe(c[n - 1])};
        return {fmt::format("Lc {:02X} and {} bytes after it", lc, n - 5)};
    }
    if (n == 7) return {"", longLe(c[5], c[6])};
    const std::size_t lc = std::size_t{c[5]} << 8 | c[6];
    if (lc != 0 && n == 7 + lc) return {};
    if (lc != 0 && n == 9 + lc) return {"", longLe(c[n - 2], c[n - 1])};
    return {fmt::format("extended Lc {:04X} and {} bytes after it", lc, n - 7)};
}

// Why a command does not fit the answers its row gives, or "": well formed,
// and a command with Le is answered with data, no more than it asks for (a
// byte of data taken for Le, where Lc is one short, shows here).
std::string commandFault(const std::vector<uint8_t>& command,
                         const std::vector<std::vector<uint8_t>>& answers) {
    const Apdu a = readApdu(command);
    if (!a.fault.empty() || a.le == 0) return a.fault;
    for (const auto& answer : answers) {
        const std::size_t data = answer.size() - 2;
        if (answer[answer.size() - 2] != 0x90) continue;  // refusals carry no data
        if (data == 0 || data > a.le)
            return fmt::format("asks for {} bytes (Le), answered with {}", a.le, data);
    }
    return "";
}

// Why BER-TLV data does not add up, or "": each object's length fits what is
// left, and a constructed one's value is objects that add up as well.
std::string tlvFault(const uint8_t* p, std::size_t n, const std::string& at = "") {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const bool constructed = p[i] & 0x20;
        if ((p[i++] & 0x1F) == 0x1F)
            while (i < n && (p[i++] & 0x80)) {
            }
        if (i >= n) return at + fmt::format("a tag at {} without a length", start);
        std::size_t len = p[i++];
        if (len & 0x80) {
            const std::size_t bytes = len & 0x7F;
            if (bytes == 0 || bytes > 3 || i + bytes > n)
                return at + fmt::format("a bad length at {}", i - 1);
            len = 0;
            for (std::size_t k = 0; k < bytes; ++k) len = len << 8 | p[i++];
        }
        if (i + len > n)
            return at +
                   fmt::format("the object at {} says {} bytes, {} are left", start, len, n - i);
        if (constructed)
            if (std::string f =
                    tlvFault(p + i, len, at + fmt::format("in the object at {}: ", start));
                !f.empty())
                return f;
        i += len;
    }
    return "";
}

// Every example card is well formed: each command an APDU whose Lc matches
// its data (and whose Le, if any, its answers meet), and each answer that is
// BER-TLV one whose lengths add up. An
// answer is taken for TLV where ISO 7816-4 and EMV make it so (SELECT,
// READ RECORD, GET PROCESSING OPTIONS, GET DATA), and wherever its data
// begins with a constructed tag, but for GET CHALLENGE's random bytes.
TEST(CardScriptExamples, CommandsAndAnswersAreWellFormed) {
    std::size_t cards = 0;
    for (const auto& file :
         std::filesystem::directory_iterator(std::string(CORVANE_SOURCE_DIR) + "/examples/cards")) {
        const readers::script::Loaded loaded = readers::script::load(file.path());
        ASSERT_TRUE(loaded.script) << loaded.error;
        for (const auto& card : loaded.script->cards) {
            ++cards;
            if (card.pin) {
                EXPECT_EQ(card.pin->header.size(), 4u) << card.name;
            }
            for (std::size_t r = 0; r < card.rules.size(); ++r) {
                const auto& rule = card.rules[r];
                const std::string where =
                    fmt::format("{}: {}, row {}", file.path().filename().string(), card.name, r);
                if (!rule.prefix) {
                    EXPECT_EQ(commandFault(rule.command, rule.answers), "") << where;
                }
                const uint8_t ins = rule.command.size() > 1 ? rule.command[1] : 0;
                const bool tlvByCommand =
                    ins == 0xA4 || ins == 0xB2 || ins == 0xA8 || ins == 0xCA || ins == 0xCB;
                for (const auto& answer : rule.answers) {
                    const std::size_t data = answer.size() - 2;
                    if (data == 0 || ins == 0x84) continue;
                    if (!tlvByCommand && !(answer[0] & 0x20)) continue;
                    EXPECT_EQ(tlvFault(answer.data(), data), "") << where;
                }
            }
        }
    }
    EXPECT_GE(cards, 2u);
    // The checks find what they are for.
    EXPECT_NE(
        commandFault({0x00, 0xA4, 0x04, 0x0C, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{0x90, 0x00}}),
        "");
    EXPECT_NE(commandFault({0x00, 0xA4, 0x04, 0x0C, 0x09, 1, 2, 3}, {{0x90, 0x00}}), "");
    const std::vector<uint8_t> bad{0x30, 0x05, 0x0C, 0x04, 0x41, 0x42, 0x43};
    EXPECT_NE(tlvFault(bad.data(), bad.size()), "");
}

// The examples load, and the schedule puts cards in and takes them out at
// its times, as events a watcher sees.
TEST(CardScriptExamples, LoadAndFollowTheirSchedule) {
    for (const char* name : {"payment", "identity"}) {
        int port = 0;
        auto p = startMock(port, {"-mock-cards", std::string(CORVANE_SOURCE_DIR) +
                                                     "/examples/cards/" + name + ".json"});
        auto c = WsClient::connect(port);
        ASSERT_TRUE(c) << name;
        EXPECT_NE(c->result("ListReaders", "[]").find("\"cardPresent\":true"), std::string::npos);
    }
    int port = 0;
    auto p = startMock(
        port, {"-mock-cards", std::string(CORVANE_SOURCE_DIR) + "/examples/cards/payment.json"});
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->result("WatchReaders", "[]"), "true");
    EXPECT_EQ(c->result("AttachReader", R"(["p","Corvane Virtual Reader 0"])"), "true");
    EXPECT_EQ(c->result("ConnectToCard", R"(["p"])"), "true");
    // SELECT of the payment application, then its first record.
    EXPECT_EQ(c->result("SendRawCmd", R"(["p",null,[0,164,4,0,7,160,0,0,0,4,16,16,0]])"),
              "\"bxqEB6AAAAAEEBClD1AKTUFTVEVSQ0FSRIcBAZAA\"");
    EXPECT_EQ(c->result("SendRawCmd", R"(["p",null,[0,178,1,12,0]])"),
              "\"cBxaCFQTMwCJAAA5XyQDKRIxXyAJVEVTVC9DQVJEkAA=\"");
    auto inserted = c->notification(4s);
    ASSERT_TRUE(inserted);
    EXPECT_NE(inserted->find("\"CardInserted\""), std::string::npos) << *inserted;
    EXPECT_NE(inserted->find("Corvane Virtual Reader 1"), std::string::npos) << *inserted;
}

}  // namespace
}  // namespace corvane::test
