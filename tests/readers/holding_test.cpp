// What one connection may hold on the mock readers: its texts, its card
// handles, its transactions and the control codes it may send. The same
// rules hold in real mode (tests/e2e/leaving_test.cpp shows them on pcscd).
#include <gtest/gtest.h>

#include "harness.h"
#include "readers/mock_pcsc.h"

namespace corvane::readers {
namespace {

using namespace std::chrono_literals;
using test::ClientHarness;
using test::StderrCapture;

// Checks the limits of one connection by setting them very low and going one step past each. SetUp
// fills in the limits and then builds the client; the tests attach aliases to mock readers, open
// card connections and transactions through them, and compare each refusal with the failure
// recorded for its method. Timers run on the harness's io_context, so time limits only take effect
// while a test runs it. Card presence belongs to the mock readers and not to the client, which is
// why TearDown takes the cards out again.
struct Holding : ::testing::Test, ClientHarness {
    void SetUp() override {
        settings.limits.textMax = 16;
        settings.limits.readersPerConnection = 3;
        settings.limits.cardsPerConnection = 2;
        // Tests below hold two handles on the same mock reader despite this 1, which shows that
        // the bound per reader is not applied to mock readers.
        settings.limits.cardsPerReader = 1;
        // The idle limit is well below the longest duration, so a test can reach either one by
        // itself: by waiting, or by exchanging often enough to stay under 60 ms.
        settings.limits.transactionIdle = 60ms;
        settings.limits.transactionMax = 250ms;
        make(true);
    }
    void TearDown() override {
        bool changed;
        for (const char* name : mock::kNames) mock::setCard(name, false, changed);
    }
    // The alias goes into the JSON text as it is, so it must not hold anything that needs
    // escaping.
    std::string attach(const std::string& alias, const char* reader = mock::kNames[0]) {
        return call("AttachReader", "[\"" + alias + "\",\"" + reader + "\"]");
    }
    // The failure of a refusal by the service itself, hence the empty code. Quotes inside the
    // message would have to be escaped by the caller.
    std::string failure(const std::string& method, const std::string& message) {
        return R"({"code":"","message":")" + message + R"(","method":")" + method + "\"}";
    }
};

TEST_F(Holding, ClientTextsAreBoundInLengthAndNumber) {
    // One byte over the limit of 16.
    const std::string longText(17, 'x');
    StderrCapture cap;
    EXPECT_EQ(attach(longText), "false");
    EXPECT_EQ(lastError(), failure("AttachReader", "Alias too long: 17 bytes, at most 16"));
    EXPECT_EQ(call("ConnectToReader", "[\"" + longText + "\"]"), "false");
    // All three aliases name the same reader, so the limit counts aliases and not readers. That
    // all three fit also shows that the refused long aliases took up no place.
    for (const char* alias : {"a", "b", "c"}) EXPECT_EQ(attach(alias), "true") << alias;
    EXPECT_EQ(attach("d"), "false");
    EXPECT_EQ(lastError(),
              failure("AttachReader", "Too many readers attached: a connection may attach 3"));
    EXPECT_EQ(attach("c"), "true");  // replacing an entry adds none
    EXPECT_TRUE(cap.has("[device_0] Too many readers attached: a connection may attach 3"));

    // SetCardType has no result either way, so the refusal shows only in the last failure and in
    // the card type staying as it was.
    EXPECT_EQ(call("SetCardType", "[\"a\",\"" + longText + "\"]"), "<none>");
    EXPECT_EQ(lastError(), failure("SetCardType", "Card type too long: 17 bytes, at most 16"));
    EXPECT_EQ(call("GetCardType", R"(["a"])"), "\"DESFireEV1\"");
    EXPECT_EQ(call("EncodeFromQueue", "[\"" + longText + "\",{}]"), "<none>");
    EXPECT_EQ(lastError(),
              failure("EncodeFromQueue", "Template id too long: 17 bytes, at most 16"));
    // A job started in spite of the refusal would run here and could send its notifications, so
    // the check for no frames comes after it.
    drain();
    EXPECT_TRUE(frames.empty());
}

TEST_F(Holding, CardHandlesAreBoundPerConnection) {
    bool changed;
    for (const char* name : mock::kNames) mock::setCard(name, true, changed);
    ASSERT_EQ(attach("a"), "true");
    ASSERT_EQ(attach("b"), "true");
    ASSERT_EQ(attach("c", mock::kNames[1]), "true");
    EXPECT_EQ(call("ConnectToCard", R"(["a"])"), "true");
    EXPECT_EQ(call("ConnectToCard", R"(["a"])"), "true");  // the same handle again
    EXPECT_EQ(call("ConnectToCard", R"(["b"])"), "true");
    // a and b hold the two places. c is refused although its reader is a different one, because
    // the count is for the connection.
    EXPECT_EQ(call("ConnectToCard", R"(["c"])"), "false");
    EXPECT_EQ(lastError(), failure("ConnectToCard",
                                   "Too many card connections: a connection may hold 2 at once"));
    // Dropping the entry gives its card handle back, and with it the place that c needs.
    call("DisconnectFromReader", R"(["b"])");
    EXPECT_EQ(call("ConnectToCard", R"(["c"])"), "true");

    // Mock readers have no bound of their own to share with other programs:
    // other connections open as many handles there as they like.
    for (int i = 0; i < 4; ++i) {
        // This is a second connection with the same limits. a still holds a handle on this reader,
        // so if the limit of 1 per reader counted here, even the first round would be refused.
        ClientHarness other;
        other.settings = settings;
        other.make(true);
        ASSERT_EQ(other.call("AttachReader", std::string("[\"x\",\"") + mock::kNames[0] + "\"]"),
                  "true");
        EXPECT_EQ(other.call("ConnectToCard", R"(["x"])"), "true") << i;
    }
}

TEST_F(Holding, AConnectionNeverWaitsForItsOwnTransaction) {
    bool changed;
    mock::setCard(mock::kNames[0], true, changed);
    for (const char* alias : {"a", "b", "c"}) ASSERT_EQ(attach(alias), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["a"])"), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["b"])"), "true");
    ASSERT_EQ(call("BeginTransaction", R"(["a"])"), "true");
    const std::string held =
        " is in a transaction through a on this connection: end that one first";
    EXPECT_EQ(call("BeginTransaction", R"(["b"])"), "false");
    EXPECT_EQ(lastError(), failure("BeginTransaction", "Reader of b" + held));
    // Both places for card connections are taken as well at this point, yet the answer names the
    // transaction: that is the refusal the client gets to see.
    EXPECT_EQ(call("ConnectToCard", R"(["c"])"), "false");
    EXPECT_EQ(lastError(), failure("ConnectToCard", "Reader of c" + held));
    EXPECT_EQ(call("EndTransaction", R"(["a"])"), "true");
    EXPECT_EQ(call("BeginTransaction", R"(["b"])"), "true");
}

// The same with the transaction held by one of this connection's contexts.
TEST_F(Holding, AnAliasNeverWaitsForItsConnectionsContext) {
    bool changed;
    mock::setCard(mock::kNames[0], true, changed);
    for (const char* alias : {"a", "b"}) ASSERT_EQ(attach(alias), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["a"])"), "true");
    ASSERT_EQ(call("SCardEstablishContext"), R"({"context":1,"ok":true})");
    ASSERT_EQ(
        call("SCardConnect", std::string("[1,\"") + mock::kNames[0] + R"(","shared",["t1"]])"),
        R"({"handle":1,"ok":true,"protocol":"t1"})");
    ASSERT_EQ(call("SCardBeginTransaction", "[1,1]"), R"({"ok":true})");
    const std::string held =
        " is in a transaction of a context of this connection: end that one first";
    struct Step {
        const char* method;
        const char* args;
        const char* answer;
        const char* alias;
    };
    // The three calls differ in what a and b already have: b has no card connection yet, while a
    // has one and is still refused a transaction and an exchange. The same exchange goes through
    // once the context ends its transaction.
    const Step steps[] = {
        {"ConnectToCard", R"(["b"])", "false", "b"},
        {"BeginTransaction", R"(["a"])", "false", "a"},
        {"SendRawCmd", R"(["a",0,[0,164,4,0]])", "\"\"", "a"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.method);
        EXPECT_EQ(call(st.method, st.args), st.answer);
        EXPECT_EQ(lastError(), failure(st.method, std::string("Reader of ") + st.alias + held));
    }
    ASSERT_EQ(call("SCardEndTransaction", R"([1,1,"leave"])"), R"({"ok":true})");
    EXPECT_EQ(call("SendRawCmd", R"(["a",0,[0,164,4,0]])"), "\"YQA=\"");
}

TEST_F(Holding, TransactionsEndWhenIdleOrTooLong) {
    bool changed;
    mock::setCard(mock::kNames[0], true, changed);
    ASSERT_EQ(attach("a"), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["a"])"), "true");
    StderrCapture cap;

    // Idle: no exchange for 60 ms.
    ASSERT_EQ(call("BeginTransaction", R"(["a"])"), "true");
    // Lets the idle timer fire: call runs the io_context only until its answer is there, so the 60
    // ms would not be acted on between calls. The restart allows running it again if it ran out of
    // work.
    ioc.run_for(150ms);
    ioc.restart();
    const std::string idle =
        "Transaction on a ended after 60 ms without an exchange; the card was reset";
    EXPECT_TRUE(cap.has("[device_0] " + idle)) << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(lastError(), failure("EndTransaction", idle));
    // The client learns of the ended transaction at its next EndTransaction, which fails with the
    // reason once more. The one after that finds nothing left to report and says that no
    // transaction is in progress.
    EXPECT_EQ(call("EndTransaction", R"(["a"])"), "false");
    EXPECT_EQ(lastError(), failure("EndTransaction", idle));
    EXPECT_EQ(call("EndTransaction", R"(["a"])"), "false");
    EXPECT_EQ(lastError(), failure("EndTransaction", "No transaction in progress on a"));

    // Busy: exchanges every 20 ms keep it until 250 ms in all.
    ASSERT_EQ(call("BeginTransaction", R"(["a"])"), "true");
    const auto begun = std::chrono::steady_clock::now();
    bool endedEarly = false;
    while (std::chrono::steady_clock::now() - begun < 400ms) {
        // The answer is not checked, as the loop goes on to 400 ms and the transaction is gone
        // after about 250.
        call("SendRawCmd", R"(["a",0,[0,164,4,0]])");
        ioc.run_for(20ms);
        ioc.restart();
        // Looks for the message only during the first 200 ms, which leaves 50 ms of room for a
        // slow machine before the real limit.
        if (std::chrono::steady_clock::now() - begun < 200ms &&
            cap.has("[device_0] Transaction on a ended after 250 ms, the longest one may last; "
                    "the card was reset"))
            endedEarly = true;
    }
    EXPECT_FALSE(endedEarly);
    EXPECT_TRUE(cap.has(
        "[device_0] Transaction on a ended after 250 ms, the longest one may last; the card "
        "was reset"))
        << ::testing::PrintToString(cap.lines());
}

TEST_F(Holding, OnlyAllowedControlCodesReachTheReader) {
    bool changed;
    mock::setCard(mock::kNames[0], true, changed);
    ASSERT_EQ(attach("a"), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["a"])"), "true");
    EXPECT_EQ(call("Control", R"(["a",1107299656,[]])"), "\"kAA=\"");  // the feature query
    EXPECT_EQ(call("Control", R"(["a",1107296256,[1,2]])"), "\"\"");
    EXPECT_EQ(lastError(),
              failure("Control",
                      "Control code 1107296256 (0x42000000) is not allowed on reader a: the "
                      "service allows the feature query and the PIN-pad features the reader "
                      "reports; -allow-control 1107296256 allows this one"));
    // The allowed codes change with a new client. Its aliases and card connections start empty, so
    // both are made again; the card itself is still in the mock reader.
    client->close();

    // The same code as 1107296256 in the calls. With it on the list, the request refused above is
    // answered.
    settings.allowedControlCodes = {0x42000000};
    make(true);
    ASSERT_EQ(attach("a"), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["a"])"), "true");
    EXPECT_EQ(call("Control", R"(["a",1107296256,[1,2]])"), "\"kAA=\"");
}

}  // namespace
}  // namespace corvane::readers
