// The token never shows: not in a log line, a response or a status body. Nor
// do PINs or texts that fail to decode, and no client floods the log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "process.h"
#include "real_service.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

TEST(Secrets, TokenAppearsNowhere) {
    const std::string token = "Zq7-s3cr3t-T0ken";
    int port;
    auto service = startMock(port, {"-token", token, "-debug"});
    std::string seen;
    for (const char* path : {"/info", "/health", "/ws", "/nope", "//info"}) {
        auto r = httpRequest(port, "GET", path, {{"Authorization", "Bearer " + token}});
        seen += r.head + r.body;
        r = httpRequest(port, "GET", path, {{"Authorization", "Bearer " + token + "x"}});
        seen += r.head + r.body;
    }
    int status = 0;
    EXPECT_FALSE(WsClient::connect(port, {{"Authorization", token.substr(0, 8)}}, &status));
    EXPECT_EQ(status, 401);
    auto c = WsClient::connect(port, {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(c);
    // Every method, with the token itself as an argument where a text goes.
    const std::string t = "\"" + token + "\"";
    for (const auto& [m, a] :
         std::vector<std::pair<std::string, std::string>>{{"ConnectToReader", "[\"r\"]"},
                                                          {"SetCardType", "[\"r\",\"x\"]"},
                                                          {"GetCardType", "[\"r\"]"},
                                                          {"CreateCardContext", "[\"r\"]"},
                                                          {"ConnectToCard", "[\"r\"]"},
                                                          {"SendRawCmd", "[\"r\",0,[0]]"},
                                                          {"WaitCardInsertion", "[\"r\",10]"},
                                                          {"ReconnectToCard", "[\"r\"]"},
                                                          {"EncodeFromQueue", "[\"T\",null]"},
                                                          {"GetDeviceName", "[\"r\"]"},
                                                          {"Unknown", "[]"},
                                                          {"DisconnectFromReader", "[\"r\"]"}}) {
        seen += c->result(m, a);
    }
    seen += c->notification(4s).value_or("");
    c->close(1000, "bye");
    ASSERT_TRUE(service->waitFor("websocket error"));
    const std::string log = service->err();
    EXPECT_NE(log.find("auth: true"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
}

// Every "Dropped N log lines of <who>" of a log for one peer, added up.
uint64_t droppedOf(const std::string& log, const std::string& who) {
    static const std::regex line(R"(Dropped (\d+) log lines of (.*): a peer's lines may)");
    uint64_t n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        if ((*it)[2] == who) n += std::stoull((*it)[1]);
    return n;
}

// The lines of a log that hold needle: how many, and their bytes (date,
// time and line end included).
struct Written {
    std::size_t lines = 0, bytes = 0;
};
Written written(const std::string& log, const std::vector<std::string>& needles) {
    Written w;
    const std::string_view all(log);
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string_view line = all.substr(at, nl - at);
        if (std::any_of(needles.begin(), needles.end(),
                        [&](const std::string& n) { return line.find(n) != line.npos; })) {
            ++w.lines;
            w.bytes += nl + 1 - at;
        }
    }
    return w;
}

// A peer (a page's origin, or the clients of this machine without one)
// that asks for lines as fast as it can, on one connection, on a new
// connection each time, or with upgrades that are refused, gets its share of
// the log: a burst, then a steady rate, however many connections it uses;
// the rest is counted, and told within a second. Another peer's lines
// meanwhile are all written.
TEST(Secrets, NoPeerFloodsTheLog) {
    int port;
    auto service = startMock(port);
    const std::string alias(1000, 'a');  // lines of about 1 KiB
    const std::string aliasArgs = "[\"" + alias + "\"]";
    const std::string refused = "http://" + std::string(200, 'f') + ".example";
    struct Case {
        const char* label;
        std::string origin;              // "" for none
        std::string who;                 // as the line of what was dropped names the peer
        std::vector<std::string> lines;  // what the lines of an attempt hold, one of these each
        std::size_t perAttempt;          // how many lines an attempt writes
        // One attempt: true when it was made.
        std::function<bool(WsClient* held)> attempt;
        bool holdsAConnection;
    };
    const Case cases[] = {
        {"one connection",
         "http://localhost:7001",
         R"(origin "http://localhost:7001")",
         {"Disconnected from reader: " + alias},
         1,
         [&](WsClient* c) { return c->result("DisconnectFromReader", aliasArgs) == "<none>"; },
         true},
        {"a new connection each time",
         "",
         "clients of this machine without an origin",
         {"Disconnected from reader: " + alias},
         1,
         [&](WsClient*) {
             auto c = WsClient::connect(port);
             if (!c || c->result("DisconnectFromReader", aliasArgs) != "<none>") return false;
             c->close(1001);  // a close that writes no line of its own
             return true;
         },
         false},
        {"refused upgrades",
         refused,
         "origin \"" + refused + "\"",
         {"Failed to upgrade connection: websocket: request origin not allowed: \"" + refused},
         1,
         [&](WsClient*) {
             int status = 0;
             return !WsClient::connect(port, {{"Origin", refused}}, &status) && status == 403;
         },
         false},
    };
    constexpr double kBurst = LogQuota::kPeer.burst, kRate = LogQuota::kPeer.perSecond;
    int neighbourLines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Headers origin = c.origin.empty() ? Headers{} : Headers{{"Origin", c.origin}};
        std::unique_ptr<WsClient> held =
            c.holdsAConnection ? WsClient::connect(port, origin) : nullptr;
        auto neighbour = WsClient::connect(port, {{"Origin", "http://localhost:7002"}});
        ASSERT_TRUE(neighbour);
        std::atomic<bool> done{false};
        std::jthread side([&] {
            while (!done) {
                neighbour->result("DisconnectFromReader", R"(["neighbour"])");
                ++neighbourLines;
                std::this_thread::sleep_for(50ms);
            }
        });
        const std::size_t logAt = service->err().size();
        const auto start = std::chrono::steady_clock::now();
        std::size_t attempts = 0;
        while (std::chrono::steady_clock::now() - start < 1500ms && attempts < 20000) {
            ASSERT_TRUE(c.attempt(held.get())) << attempts;
            ++attempts;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
        side.join();
        // What was dropped last is told within a second.
        std::string log;
        Written w;
        for (auto until = std::chrono::steady_clock::now() + bound(3s);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
            log = service->err().substr(logAt);
            w = written(log, c.lines);
            if (w.lines + droppedOf(log, c.who) >= attempts * c.perAttempt) break;
        }
        EXPECT_GT(attempts * 200, kBurst + kRate * seconds) << "not a flood";
        // A line let through may overrun the share by itself, on each I/O thread at once.
        EXPECT_LE(w.bytes, kBurst + kRate * seconds + 16 * 1024) << seconds << " s";
        EXPECT_EQ(w.lines + droppedOf(log, c.who), attempts * c.perAttempt);
        RecordProperty(std::string(c.label) + " attempts", std::to_string(attempts));
    }
    const std::string log = service->err();
    EXPECT_EQ(written(log, {"Disconnected from reader: neighbour"}).lines,
              static_cast<std::size_t>(neighbourLines));
    EXPECT_EQ(droppedOf(log, R"(origin "http://localhost:7002")"), 0u);
}

// A card read as fast as it answers (a few hundred APDUs a second, 16 bytes
// each) loses no line: every exchange has its line, and nothing is dropped.
TEST_F(RealServiceTest, ACardReadAtItsPaceLosesNoLine) {
    card0.setDelay(2ms);
    card0.setResponder([](const Bytes&) {
        Bytes r(16);
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
        r.insert(r.end(), {0x90, 0x00});
        return r;
    });
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    constexpr int kApdus = 600;
    for (int i = 0; i < kApdus; ++i)
        ASSERT_EQ(c->result("SendRawCmd", R"(["r",0,[0,176,0,0,16]])"),
                  "\"AAECAwQFBgcICQoLDA0OD5AA\"")
            << i;
    c->close(1000);
    ASSERT_TRUE(service->waitFor("websocket error"));
    const std::string log = service->err();
    EXPECT_EQ(written(log, {"SendRawCmd on reader: r, APDU: 00B0000010, Response: "
                            "000102030405060708090A0B0C0D0E0F9000"})
                  .lines,
              static_cast<std::size_t>(kApdus));
    EXPECT_EQ(log.find("Dropped"), std::string::npos);
}

// Real mode, with -debug: what reaches the log of a command is the bytes
// sent, redacted, never the text they came in; a PIN inside an ENVELOPE or
// behind lengths that do not add up stays hidden; and of a text that does not
// decode only its length is written.
TEST_F(RealServiceTest, CommandTextsAndPinsNeverShow) {
    ASSERT_TRUE(card0.insert());
    start({"-debug"});
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    struct Case {
        const char* label;
        const char* args;
        const char* answer;
        const char* line;    // a line that must show
        const char* secret;  // what must not show
    };
    const Case cases[] = {
        {"VERIFY inside an ENVELOPE", R"(["r",0,[0,194,0,0,9,0,32,0,129,4,49,50,51,52]])",
         "\"kAA=\"", "APDU: 00C2000009<redacted 9 bytes>, Response: 9000\n", "0020008104313233"},
        {"Lc short of the PIN", R"(["r",0,[0,32,0,129,6,53,54,55,56,57,48,49,50]])", "\"kAA=\"",
         "APDU: 00200081<redacted 9 bytes>, Response: 9000\n", "bytes>3132"},
        // Hexadecimal whose length is a multiple of four is read as base64:
        // other bytes, which are what the lines show...
        {"hexadecimal read as base64", R"(["r",0,"00A404000731323334353637"])", "\"kAA=\"",
         "APDU: D34038D38D34D3BDF5DF6DF7DF8DF9DFADFB, Response: 9000\n", "31323334353637"},
        // ...which, when that text was a VERIFY in hexadecimal, are its PIN
        // in another form: the bytes that carry its characters are hidden.
        {"a hexadecimal VERIFY read as base64", R"(["r",0,"0020008008313233343536373800"])",
         "\"kAA=\"", "APDU: D34DB4D34F34D3<redacted 13 bytes>34, Response: 9000\n",
         "CDF5DF6DF7DF8DF9DFADFBDFCD"},
        {"a hexadecimal ENVELOPE read as base64", R"(["r",0,"00C2000009002000810431323334"])",
         "\"kAA=\"", "APDU: D340B6D34D34D3<redacted 14 bytes>, Response: 9000\n", "34D3DD34DB4D"},
        {"neither base64 nor hexadecimal", R"(["r",0,"00200081043938373635zz"])", "\"\"",
         "sendRawCmd: parsing APDU from string: 22 bytes that do not decode\n", "3938373635"},
        {"spaced hexadecimal", R"(["r",0,"00 20 00 81 02 37 37"])", "\"\"",
         "Failed to decode as base64 or hex: invalid hex digit 0x20 at offset 2\n", "02 37 37"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        EXPECT_EQ(c->result("SendRawCmd", cs.args), cs.answer);
        EXPECT_TRUE(service->waitFor(cs.line));
    }
    c->close(1000);
    ASSERT_TRUE(service->waitFor("websocket error"));
    const std::string log = service->err();
    for (const auto& cs : cases) EXPECT_EQ(log.find(cs.secret), std::string::npos) << cs.label;
}

}  // namespace
}  // namespace corvane::test
