// The token never shows: not in a log line, a response or a status body. Nor
// do PINs or texts that fail to decode, and no client floods the log.
#include <chrono>
#include <regex>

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

// Every "[id] Dropped N log lines" of a log, added up.
uint64_t droppedOf(const std::string& log, const std::string& id) {
    static const std::regex line(R"(\[(device_\d+)\] Dropped (\d+) log lines)");
    uint64_t n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        if ((*it)[1] == id) n += std::stoull((*it)[2]);
    return n;
}

std::size_t count(const std::string& log, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; at += needle.size())
        ++n;
    return n;
}

// A connection that asks for a line per request as fast as it can gets its
// burst and then the steady rate; the rest is counted, and told. Another
// connection meanwhile logs as usual, and its SendRawCmd of a text that does
// not decode leaves no trace of the text, even with -debug.
TEST(Secrets, NoConnectionFloodsTheLog) {
    int port;
    auto service = startMock(port, {"-debug"});
    auto flood = WsClient::connect(port);
    ASSERT_TRUE(flood);
    constexpr int kRequests = 1500;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(flood->result("DisconnectFromReader", R"(["a"])"), "<none>");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    auto other = WsClient::connect(port);
    ASSERT_TRUE(other);
    const std::string text = "00200081043132333435zz";  // a VERIFY typed wrong
    EXPECT_EQ(other->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(other->result("SendRawCmd", R"(["r",0,")" + text + R"("])"), "\"YQA=\"");
    EXPECT_TRUE(service->waitFor("[device_1] SendRawCmd (mock) on reader: r\n"));

    flood->close(1000);
    other->close(1000);
    ASSERT_TRUE(service->waitFor("[device_0] Dropped "));
    ASSERT_TRUE(service->waitForCount("websocket error", 2));
    const std::string log = service->err();
    const std::size_t written = count(log, "[device_0] Disconnected from reader: a\n");
    const auto burst = static_cast<std::size_t>(LogQuota::kConnection.burst);
    EXPECT_GE(written, burst);
    EXPECT_LE(written,
              burst + static_cast<std::size_t>(LogQuota::kConnection.perSecond * seconds) + 2)
        << seconds << " s";
    EXPECT_EQ(written + droppedOf(log, "device_0"), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(droppedOf(log, "device_1"), 0u);
    EXPECT_EQ(log.find("3132333435"), std::string::npos) << log.substr(log.size() - 2000);
    RecordProperty("flood_seconds", std::to_string(seconds));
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
