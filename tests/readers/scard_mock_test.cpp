// The SCard methods on the mock readers, which answer them as a card script
// does (the simulated readers keep the mock readers' cards): every answer
// carries its outcome, arguments are checked before PC/SC sees them, waits
// wait for their limit or a change, contexts and handles are bound and named
// by ids of the connection's own, a call that would wait for the connection
// itself is refused, and a transaction left idle ends. The same methods
// against pcscd: tests/e2e/scard_test.cpp.
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "readers/contexts.h"
#include "readers/mock_pcsc.h"
#include "readers/sim_pcsc.h"

namespace corvane::readers {
namespace {

using namespace std::chrono_literals;
using test::ClientHarness;
using test::StderrCapture;

// Runs the SCard methods through the method table on the mock readers and compares each whole
// answer, refusals included. A test establishes contexts, connects handles on them and names both
// by the ids it was given, so the ids in later calls depend on the calls before them. Aliases of
// the same connection are used next to the handles, because they share its limit on card
// connections and can hold up its readers with a transaction. The idle limit works through the
// harness's io_context, which a test must run for it to take effect.
const std::string kAcs = mock::kNames[0];
const std::string kGemalto = mock::kNames[1];

struct ScardMock : ::testing::Test, ClientHarness {
    void SetUp() override {
        settings.limits.transactionIdle = 60ms;
        make(true);
        // The readers as at start, their event counts at 0, whatever the
        // tests before did.
        sim::install(mock::builtInScript(), true);
        mock::install();
    }
    void TearDown() override {
        client->close();
        bool changed;
        for (const char* name : mock::kNames) mock::setCard(name, false, changed);
    }
    void insert(const std::string& reader) {
        bool changed;
        mock::setCard(reader, true, changed);
    }
    std::string connect(int context, const std::string& reader) {
        return call("SCardConnect",
                    std::to_string(context) + ",\"" + reader + "\",\"shared\",[\"t1\"]]");
    }
    std::string call(const std::string& method, const std::string& args = "]") {
        return ClientHarness::call(method, "[" + args);
    }
};

struct Step {
    const char* method;
    std::string args;  // after the opening bracket
    std::string answer;
};

// Each step builds on the ones before it. A mismatch does not stop the run, so one wrong answer
// early on can bring further ones after it; the first reported is the one to look at.
void run(ScardMock& t, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.method) + " [" + s.args);
        EXPECT_EQ(t.call(s.method, s.args), s.answer);
    }
}

const std::string kAtr = "O4+AAYBPDKAAAAMGAwABAAAAAGo=";

// A context's life, call by call, with what each answers; ids are never
// given out twice.
TEST_F(ScardMock, EachCallAnswersItsOutcome) {
    const std::string states =
        "[{\"reader\":\"" + kAcs + R"(","currentState":16},{"reader":"\\\\?PnP?\\Notification"}])";
    const std::string noHandle =
        R"({"code":"0x80100003","ok":false,"refused":"No handle 1 on context 1"})";
    run(*this,
        {
            {"SCardEstablishContext", "]", R"({"context":1,"ok":true})"},
            {"SCardListReaders", "1]",
             R"({"ok":true,"readers":["ACS ACR122U PICC Interface","Gemalto PC Twin Reader","SCR3310 USB Smart Card Reader"]})"},
            {"SCardGetStatusChange", "1,[{\"reader\":\"" + kAcs + "\",\"currentState\":0}],0]",
             R"({"ok":true,"readers":[{"atr":"","count":0,"eventState":18,"reader":"ACS ACR122U PICC Interface"}]})"},
            {"SCardGetStatusChange",
             "1,[{\"reader\":\"" + kAcs + "\",\"currentState\":0},{\"reader\":\"Nope\"}],0]",
             R"({"code":"0x80100009","name":"unknown-reader","ok":false})"},
            // Nothing new, and no time to wait.
            {"SCardGetStatusChange", "1," + states + ",0]", R"({"code":"0x8010000A","ok":false})"},
            {"SimulateCard", "\"" + kAcs + "\",true]", "true"},
            {"SCardGetStatusChange", "1," + states + ",null]",
             R"({"ok":true,"readers":[{"atr":")" + kAtr +
                 R"(","count":1,"eventState":65570,"reader":"ACS ACR122U PICC Interface"},{"atr":"","count":0,"eventState":0,"reader":"\\\\?PnP?\\Notification"}]})"},
            {"SCardConnect", "1,\"" + kAcs + "\",\"shared\",[\"t0\",\"t1\"]]",
             R"({"handle":1,"ok":true,"protocol":"t1"})"},
            {"SCardStatus", "1,1]",
             R"({"atr":")" + kAtr +
                 R"(","ok":true,"protocol":"t1","reader":"ACS ACR122U PICC Interface","state":65588})"},
            {"SCardTransmit", "1,1,[0,164,4,0]]", R"({"data":"YQA=","ok":true})"},
            {"SCardTransmit", "1,1,\"AKQEAA==\",\"t1\"]", R"({"data":"YQA=","ok":true})"},
            {"SCardControl", "1,1,1107299656]", R"({"data":"kAA=","ok":true})"},
            {"SCardControl", "1,1,1107296256,[1,2]]",
             R"({"code":"0x8010001F","name":"unsupported-feature","ok":false,"refused":"Control code 1107296256 (0x42000000) is not allowed: the service allows the feature query and the PIN-pad features the reader reports; -allow-control 1107296256 allows this one"})"},
            {"SCardGetAttrib", "1,1,65792]", R"({"data":"Q29ydmFuZSBtb2Nr","ok":true})"},
            {"SCardGetAttrib", "1,1,65795]",
             R"({"code":"0x8010001F","name":"unsupported-feature","ok":false})"},
            {"SCardSetAttrib", "1,1,65792,[1]]",
             R"({"code":"0x8010001F","name":"unsupported-feature","ok":false})"},
            {"SCardBeginTransaction", "1,1]", R"({"ok":true})"},
            {"SCardEndTransaction", "1,1,\"reset\"]", R"({"ok":true})"},
            {"SCardReconnect", "1,1,\"shared\",[\"t1\"],\"reset\"]",
             R"({"ok":true,"protocol":"t1"})"},
            {"SCardCancel", "1]", R"({"ok":true})"},
            {"SCardConnect", "1,\"Nope\",\"shared\",[\"t1\"]]",
             R"({"code":"0x80100009","name":"unknown-reader","ok":false})"},
            {"SCardDisconnect", "1,1,\"leave\"]", R"({"ok":true})"},
            {"SCardTransmit", "1,1,[0]]", noHandle},
            {"SCardDisconnect", "1,1]", noHandle},
            // The protocol handle 1 negotiated is the card's, a direct handle's too.
            {"SCardConnect", "1,\"" + kAcs + "\",\"direct\"]",
             R"({"handle":2,"ok":true,"protocol":"t1"})"},
            {"SCardReleaseContext", "1]", R"({"ok":true})"},
            {"SCardListReaders", "1]",
             R"({"code":"0x80100003","ok":false,"refused":"No context 1 on this connection"})"},
            {"SCardCancel", "1]",
             R"({"code":"0x80100003","ok":false,"refused":"No context 1 on this connection"})"},
            {"SCardEstablishContext", "]", R"({"context":2,"ok":true})"},
            {"SCardStatus", "2,2]",
             R"({"code":"0x80100003","ok":false,"refused":"No handle 2 on context 2"})"},
        });
    // Nothing of it is left for GetLastError.
    EXPECT_EQ(lastError(), R"({"code":"","message":"","method":""})");
}

// Arguments of the wrong kind are refused with SCARD_E_INVALID_PARAMETER and
// the reason, before their context is looked for; ids that name nothing
// with SCARD_E_INVALID_HANDLE. A handle belongs to its context.
TEST_F(ScardMock, ArgumentsAreCheckedBeforePcscSeesThem) {
    insert(kAcs);
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":1,"ok":true})");
    // The second context is there to try handle 1 on a context it does not belong to.
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":2,"ok":true})");
    ASSERT_EQ(connect(1, kAcs), R"({"handle":1,"ok":true,"protocol":"t1"})");
    // Positions in these texts count from 1, so the context is argument 1. Texts used by several
    // rows are kept in variables.
    const std::string context = "Argument 1 (context) must be a number from 0 to 4294967295";
    const std::string states =
        "Argument 2 (readerStates) must be an array of objects, each with a text reader and a "
        "currentState from 0 to 4294967295 or none";
    const std::string bytes = "Argument 3 (command) must be an array of byte values or base64";
    // Most of what these rows name does exist, so that only the argument at fault can be refused.
    // The row with context 9 shows the order: there is no such context, but the answer is about
    // the share mode, which is checked first. Quotes in a reason are written escaped, because it
    // is pasted into the expected JSON.
    const struct {
        const char* method;
        std::string args;
        std::string reason;
    } bad[] = {
        {"SCardListReaders", "]", context},
        {"SCardListReaders", "\"1\"]", context},
        {"SCardListReaders", "-1]", context},
        {"SCardCancel", "null]", context},
        {"SCardStatus", "1]", "Argument 2 (handle) must be a number from 0 to 4294967295"},
        {"SCardConnect", "1]", "Argument 2 (reader) must be a text"},
        {"SCardConnect", "9,\"r\",\"open\"]",
         R"(Argument 3 (share) must be one of \"shared\", \"exclusive\", \"direct\")"},
        {"SCardConnect", "1,\"r\",\"shared\",[\"t2\"]]",
         R"(Argument 4 (protocols) must be an array of \"t0\", \"t1\", \"raw\", or null)"},
        {"SCardConnect", "1,\"r\",\"shared\",\"t1\"]",
         R"(Argument 4 (protocols) must be an array of \"t0\", \"t1\", \"raw\", or null)"},
        {"SCardGetStatusChange", "1,{}]", states},
        {"SCardGetStatusChange", "1,[{\"reader\":1}]]", states},
        {"SCardGetStatusChange", "1,[{\"reader\":\"r\",\"currentState\":-1}]]", states},
        {"SCardGetStatusChange", "1,[],-5]",
         "Argument 3 (timeout) must be a number of milliseconds from 0, or null for none"},
        {"SCardTransmit", "1,1]", bytes},
        {"SCardTransmit", "1,1,{}]", bytes},
        {"SCardTransmit", "1,1,[]]", "Argument 3 (command) must not be empty"},
        {"SCardTransmit", "1,1,\"\"]", "Argument 3 (command) must not be empty"},
        {"SCardTransmit", "1,1,\"xyz\"]", bytes + ": invalid hex digit 'x' at offset 0"},
        {"SCardTransmit", "1,1,[0],\"t2\"]",
         R"(Argument 4 (protocol) must be one of \"t0\", \"t1\", \"raw\")"},
        {"SCardDisconnect", "1,1,\"drop\"]",
         R"(Argument 3 (disposition) must be one of \"leave\", \"reset\", \"unpower\", \"eject\", or null)"},
        {"SCardReconnect", "1,1,\"shared\",null,\"drop\"]",
         R"(Argument 5 (initialization) must be one of \"leave\", \"reset\", \"unpower\", \"eject\", or null)"},
        {"SCardControl", "1,1,\"x\"]", "Argument 3 (code) must be a number from 0 to 4294967295"},
        {"SCardControl", "1,1,1,7]", "Argument 4 (data) must be an array of byte values or base64"},
        {"SCardGetAttrib", "1,1]", "Argument 3 (attribute) must be a number from 0 to 4294967295"},
        {"SCardSetAttrib", "1,1,1]",
         "Argument 4 (value) must be an array of byte values or base64"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.method) + " [" + b.args);
        EXPECT_EQ(call(b.method, b.args),
                  R"({"code":"0x80100004","ok":false,"refused":")" + b.reason + "\"}");
    }
    // These arguments are all of the right kind and get past the checks above. 0 is within the
    // accepted range but names nothing, as ids start at 1. Handle 1 exists, though only on context
    // 1, so context 2 does not find it.
    const struct {
        const char* method;
        std::string args;
        std::string reason;
    } unknown[] = {
        {"SCardListReaders", "3]", "No context 3 on this connection"},
        {"SCardListReaders", "0]", "No context 0 on this connection"},
        {"SCardReleaseContext", "3]", "No context 3 on this connection"},
        {"SCardStatus", "1,7]", "No handle 7 on context 1"},
        {"SCardTransmit", "2,1,[0]]", "No handle 1 on context 2"},
        {"SCardBeginTransaction", "2,1]", "No handle 1 on context 2"},
    };
    for (const auto& u : unknown) {
        SCOPED_TRACE(std::string(u.method) + " [" + u.args);
        EXPECT_EQ(call(u.method, u.args),
                  R"({"code":"0x80100003","ok":false,"refused":")" + u.reason + "\"}");
    }
    // The handle is still there for its own context.
    EXPECT_EQ(call("SCardTransmit", "1,1,[0]]"), R"({"data":"YQA=","ok":true})");
}

// Contexts a connection may hold, handles a context may hold, and the card
// handles of the connection, which its aliases' count among.
TEST_F(ScardMock, ContextsAndHandlesAreBound) {
    insert(kAcs);
    insert(kGemalto);
    for (std::size_t i = 1; i <= kContextsPerConnection; ++i)
        ASSERT_EQ(call("SCardEstablishContext"),
                  "{\"context\":" + std::to_string(i) + ",\"ok\":true}");
    EXPECT_EQ(
        call("SCardEstablishContext"),
        R"({"code":"0x80100006","ok":false,"refused":"Too many contexts: a connection may hold 8 at once"})");
    ASSERT_EQ(call("SCardReleaseContext", "8]"), R"({"ok":true})");
    EXPECT_EQ(call("SCardEstablishContext"), R"({"context":9,"ok":true})");

    for (std::size_t i = 0; i < kHandlesPerContext; ++i)
        ASSERT_EQ(connect(1, kAcs).substr(0, 10), "{\"handle\":") << i;
    EXPECT_EQ(
        connect(1, kAcs),
        R"({"code":"0x80100006","ok":false,"refused":"Too many card handles: a context may hold 16 at once"})");
    ASSERT_EQ(call("SCardReleaseContext", "1]"), R"({"ok":true})");

    client->close();
    settings.limits.cardsPerConnection = 3;
    make(true);
    ASSERT_EQ(ClientHarness::call("AttachReader", "[\"a\",\"" + kAcs + "\"]"), "true");
    ASSERT_EQ(ClientHarness::call("ConnectToCard", R"(["a"])"), "true");
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":1,"ok":true})");
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":2,"ok":true})");
    EXPECT_EQ(connect(1, kAcs), R"({"handle":1,"ok":true,"protocol":"t1"})");
    EXPECT_EQ(connect(2, kGemalto), R"({"handle":2,"ok":true,"protocol":"t1"})");
    const std::string full =
        R"({"code":"0x80100006","ok":false,"refused":"Too many card connections: a connection may hold 3 at once"})";
    EXPECT_EQ(connect(2, kAcs), full);
    // A handle that goes, and a context released with its handles, give their places back.
    ASSERT_EQ(call("SCardDisconnect", "2,2]"), R"({"ok":true})");
    EXPECT_EQ(connect(2, kAcs), R"({"handle":3,"ok":true,"protocol":"t1"})");
    EXPECT_EQ(connect(1, kAcs), full);
    ASSERT_EQ(call("SCardReleaseContext", "2]"), R"({"ok":true})");
    EXPECT_EQ(connect(1, kAcs), R"({"handle":4,"ok":true,"protocol":"t1"})");
}

// A card call that would wait in pcscd for a transaction another handle of
// the same connection holds is refused at once: the request that could end
// that transaction would be answered only after it.
TEST_F(ScardMock, ACallThatWouldWaitForThisConnectionIsRefused) {
    insert(kAcs);
    insert(kGemalto);
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":1,"ok":true})");
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":2,"ok":true})");
    ASSERT_EQ(connect(1, kAcs), R"({"handle":1,"ok":true,"protocol":"t1"})");
    ASSERT_EQ(connect(2, kAcs), R"({"handle":2,"ok":true,"protocol":"t1"})");
    ASSERT_EQ(connect(2, kGemalto), R"({"handle":3,"ok":true,"protocol":"t1"})");
    ASSERT_EQ(call("SCardBeginTransaction", "1,1]"), R"({"ok":true})");
    const std::string held =
        R"({"code":"0x8010000B","name":"sharing-violation","ok":false,"refused":"Reader \"ACS ACR122U PICC Interface\" is in a transaction through handle 1 of this connection, which would wait for this call: end that one first"})";
    const struct {
        const char* method;
        std::string args;
        std::string answer;
    } cases[] = {
        {"SCardTransmit", "2,2,[0]]", held},
        {"SCardStatus", "2,2]", held},
        {"SCardBeginTransaction", "2,2]", held},
        {"SCardReconnect", "2,2,\"shared\",[\"t1\"]]", held},
        {"SCardDisconnect", "2,2,\"reset\"]", held},
        {"SCardConnect", "2,\"" + kAcs + "\",\"direct\"]", held},
        // What pcscd refuses rather than waits for, and what the
        // transaction's own handle does.
        {"SCardControl", "2,2,1107299656]",
         R"({"code":"0x8010000B","name":"sharing-violation","ok":false})"},
        {"SCardTransmit", "2,3,[0]]", R"({"data":"YQA=","ok":true})"},
        {"SCardTransmit", "1,1,[0]]", R"({"data":"YQA=","ok":true})"},
        {"SCardEndTransaction", "1,1]", R"({"ok":true})"},
        {"SCardTransmit", "2,2,[0]]", R"({"data":"YQA=","ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " [" + c.args);
        EXPECT_EQ(call(c.method, c.args), c.answer);
    }

    // The connection's aliases hold transactions of the same reader.
    ASSERT_EQ(ClientHarness::call("AttachReader", "[\"a\",\"" + kAcs + "\"]"), "true");
    ASSERT_EQ(ClientHarness::call("ConnectToCard", R"(["a"])"), "true");
    ASSERT_EQ(ClientHarness::call("BeginTransaction", R"(["a"])"), "true");
    EXPECT_EQ(
        call("SCardTransmit", "2,2,[0]]"),
        R"({"code":"0x8010000B","name":"sharing-violation","ok":false,"refused":"Reader \"ACS ACR122U PICC Interface\" is in a transaction through alias \"a\" of this connection, which would wait for this call: end that one first"})");
    ASSERT_EQ(ClientHarness::call("EndTransaction", R"(["a"])"), "true");
    EXPECT_EQ(call("SCardTransmit", "2,2,[0]]"), R"({"data":"YQA=","ok":true})");
}

// A transaction left without an exchange ends after the idle limit, with
// the card reset, and holds up the connection's other handles no longer.
TEST_F(ScardMock, AnIdleTransactionEnds) {
    insert(kAcs);
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":1,"ok":true})");
    ASSERT_EQ(connect(1, kAcs), R"({"handle":1,"ok":true,"protocol":"t1"})");
    ASSERT_EQ(connect(1, kAcs), R"({"handle":2,"ok":true,"protocol":"t1"})");
    StderrCapture cap;
    ASSERT_EQ(call("SCardBeginTransaction", "1,1]"), R"({"ok":true})");
    ASSERT_EQ(call("SCardTransmit", "1,2,[0]]").substr(0, 30), R"({"code":"0x8010000B","name":"s)");
    // Exchanges keep it.
    for (int i = 0; i < 4; ++i) {
        ioc.run_for(30ms);
        ioc.restart();
        ASSERT_EQ(call("SCardTransmit", "1,1,[0]]"), R"({"data":"YQA=","ok":true})");
    }
    EXPECT_TRUE(cap.lines().empty()) << ::testing::PrintToString(cap.lines());
    ioc.run_for(150ms);
    ioc.restart();
    EXPECT_TRUE(
        cap.has("[device_0] Transaction on handle 1 of context 1 ended after 60 ms "
                "without an exchange; the card was reset"))
        << ::testing::PrintToString(cap.lines());
    // The card was reset under the other handle, as pcscd tells it.
    EXPECT_EQ(call("SCardTransmit", "1,2,[0]]"),
              R"({"code":"0x80100068","name":"reset-card","ok":false})");
}

// A status change waits for its limit, or for the change SimulateCard makes
// meanwhile, while the connection's thread serves everything else.
TEST_F(ScardMock, AWaitWaitsForItsLimitOrAChange) {
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":1,"ok":true})");
    const std::string known = "1,[{\"reader\":\"" + kAcs + "\",\"currentState\":16}],";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("SCardGetStatusChange", known + "150]"), R"({"code":"0x8010000A","ok":false})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    boost::asio::steady_timer later(ioc, 100ms);
    later.async_wait([](auto) { sim::setCard(kAcs, true); });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("SCardGetStatusChange", known + "null]"),
              R"({"ok":true,"readers":[{"atr":")" + kAtr +
                  R"(","count":1,"eventState":65570,"reader":"ACS ACR122U PICC Interface"}]})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace corvane::readers
