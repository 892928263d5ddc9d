// The reader handlers without a socket and without root: on the mock
// readers, and on the PC/SC backend over a scripted PC/SC layer for what the
// real stack cannot be made to do on demand.
#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"
#include "pcsc/worker.h"
#include "readers/mock_pcsc.h"

namespace corvane::readers {
namespace {

using test::ClientHarness;
using test::StderrCapture;

// Sends requests through ClientHarness::call and compares the JSON text of the answers, together
// with the log and the last recorded failure. MockReaders runs on the mock backend; ScriptedPcsc
// runs the PC/SC backend with pcsc::api() filled by the small fakes further down, whose outcomes
// come from the global script. Card presence, the function table, the script and the context
// budget all outlive a client, so the fixtures reset them around tests. Within a test the calls
// build on one another: an alias gets its reader first, then its card connection, then
// transactions and control.
struct MockReaders : ::testing::Test, ClientHarness {
    void SetUp() override {
        settings.limits.reconnectPause = std::chrono::milliseconds(1);
        make(true);
    }
    void TearDown() override {
        bool changed;
        // Card presence is kept by reader name outside the client, so a card left in by one test
        // would show up in the next one's GetCardStatus. The flag setCard fills in is of no
        // interest here.
        for (const char* name : mock::kNames) mock::setCard(name, false, changed);
    }
};

// A mock card connection is held while IsConnectedToCard says so: status,
// transactions and control follow it, through the PC/SC wrappers.
TEST_F(MockReaders, TheCardConnectionFollowsConnectAndDisconnect) {
    const std::string atr = "\"O4+AAYBPDKAAAAMGAwABAAAAAGo=\"";
    const std::string reader = "\"reader\":\"ACS ACR122U PICC Interface\"}";
    ASSERT_EQ(call("ConnectToReader", R"(["r"])"), "true");
    struct Step {
        const char* method;
        const char* args;
        std::string want;
    };
    // The order of the rows is the test: each one starts from the state the row before left.
    // ConnectToCard succeeds with no card in, so "connected" and "cardPresent" change
    // independently, and the ATR stays visible after DisconnectFromCard because the card is still
    // there. Only DisconnectFromReader turns the status into null.
    const Step steps[] = {
        {"GetCardStatus", R"(["r"])",
         R"({"atr":"","cardPresent":false,"connected":false,"protocol":"",)" + reader},
        {"Control", R"(["r",1,[]])", "\"\""},
        {"BeginTransaction", R"(["r"])", "false"},
        {"ConnectToCard", R"(["r"])", "true"},
        {"GetCardStatus", R"(["r"])",
         R"({"atr":"","cardPresent":false,"connected":true,"protocol":"T=1",)" + reader},
        {"SimulateCard", R"(["ACS ACR122U PICC Interface",true])", "true"},
        {"GetCardStatus", R"(["r"])",
         R"({"atr":)" + atr + R"(,"cardPresent":true,"connected":true,"protocol":"T=1",)" + reader},
        {"Control", R"(["r",1107299656,"AQI="])", "\"kAA=\""},
        {"BeginTransaction", R"(["r"])", "true"},
        {"BeginTransaction", R"(["r"])", "true"},  // held already
        {"DisconnectFromCard", R"(["r"])", "<none>"},
        {"EndTransaction", R"(["r"])", "false"},  // ended with the card connection
        {"IsConnectedToCard", R"(["r"])", "false"},
        {"GetCardStatus", R"(["r"])",
         R"({"atr":)" + atr + R"(,"cardPresent":true,"connected":false,"protocol":"",)" + reader},
        {"ReconnectToCard", R"(["r"])", "true"},
        {"GetCardStatus", R"(["r"])",
         R"({"atr":)" + atr + R"(,"cardPresent":true,"connected":true,"protocol":"T=1",)" + reader},
        {"DisconnectFromReader", R"(["r"])", "<none>"},
        {"GetCardStatus", R"(["r"])", "null"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.method) + " " + s.args);
        EXPECT_EQ(call(s.method, s.args), s.want);
    }
}

TEST_F(MockReaders, FailuresAreWrittenAndRecordedAsTheirMethod) {
    ASSERT_EQ(call("ConnectToReader", R"(["r"])"), "true");
    struct Case {
        const char* method;
        const char* args;
        const char* answer;
        const char* line;     // "" for none
        const char* failure;  // the last failure after it
    };
    // The first row has to run before ConnectToCard, since it needs the card connection to be
    // missing; the later Control rows need it open to get as far as their own argument errors. A
    // null failure means the last failure is not looked at. The SimulateCard row records a failure
    // but must log nothing.
    const Case cases[] = {
        {"Control", R"(["r",1,[]])", "\"\"", "[device_0] No card connection on reader: r",
         R"({"code":"","message":"No card connection on reader: r","method":"Control"})"},
        {"ConnectToCard", R"(["r"])", "true", "[device_0] Connected to card on r", nullptr},
        {"Control", R"(["r",-1,[]])", "\"\"", "[device_0] Invalid control code",
         R"({"code":"","message":"Invalid control code","method":"Control"})"},
        {"Control", R"(["r",1,{}])", "\"\"",
         "[device_0] Failed to decode control data: not an array or a text",
         R"({"code":"","message":"Failed to decode control data: not an array or a text","method":"Control"})"},
        {"GetAttribute", R"(["r",65795])", "\"\"",
         "[device_0] Attribute 0x10103 is not kept by mock readers",
         R"({"code":"","message":"Attribute 0x10103 is not kept by mock readers","method":"GetAttribute"})"},
        {"GetAttribute", R"(["r",590595])", "\"\"",  // the ATR, while no card is in
         "[device_0] Attribute 0x90303 is not kept by mock readers", nullptr},
        {"GetAttribute", R"(["r",65792])", "\"Q29ydmFuZSBtb2Nr\"", "", nullptr},
        {"EndTransaction", R"(["r"])", "false", "[device_0] No transaction in progress on r",
         R"({"code":"","message":"No transaction in progress on r","method":"EndTransaction"})"},
        {"BeginTransaction", R"(["x"])", "false", "[device_0] Reader not found: x",
         R"({"code":"","message":"Reader not found: x","method":"BeginTransaction"})"},
        {"AttachReader", R"(["q","No such reader"])", "false",
         "[device_0] Reader not present: \"No such reader\"",
         R"({"code":"","message":"Reader not present: \"No such reader\"","method":"AttachReader"})"},
        {"SimulateCard", R"(["No such reader",true])", "false", "",
         R"({"code":"","message":"No mock reader named \"No such reader\"","method":"SimulateCard"})"},
        {"WaitCardInsertion", R"(["",10])", "true", "[device_0] Card insertion (mock mode)",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args);
        // A fresh capture for each row, so that the check for no lines at all sees only what this
        // call wrote.
        StderrCapture cap;
        EXPECT_EQ(call(c.method, c.args), c.answer);
        const auto lines = cap.lines();
        if (*c.line) {
            EXPECT_TRUE(cap.has(c.line)) << ::testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        }
        if (c.failure) {
            EXPECT_EQ(lastError(), c.failure);
        }
    }
}

// The card state is a record of its own: replacing an entry clears its
// ActiveCard but not the alias's card state, which encoding jobs go by.
TEST_F(MockReaders, ReplacingAnEntryKeepsTheAliassCardState) {
    ASSERT_EQ(call("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["r"])"), "true");
    // Connecting the same alias again puts a new entry in place of the old one, and the new entry
    // starts without a card connection.
    ASSERT_EQ(call("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(call("IsConnectedToCard", R"(["r"])"), "false");
    EXPECT_TRUE(client->table.cardOpen("r"));
    ASSERT_EQ(call("DisconnectFromReader", R"(["r"])"), "<none>");
    EXPECT_TRUE(client->table.cardOpen("r"));
    // The entry is already gone here, yet the call still has work to do: it is what clears the
    // alias's card state, which both the replacement and DisconnectFromReader left set.
    ASSERT_EQ(call("DisconnectFromCard", R"(["r"])"), "<none>");
    EXPECT_FALSE(client->table.cardOpen("r"));
}

// ---- the PC/SC backend over a scripted PC/SC layer --------------------------

struct Script {
    LONG disconnect = SCARD_S_SUCCESS;
    LONG connect = SCARD_S_SUCCESS;
};
// The PC/SC functions take no argument a test could pass its wishes through, so the fakes read
// them from this global. SetUp puts it back to success for each test.
Script script;

// The value of the context does not matter, because the other fakes ignore the one they are given.
LONG establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    *ctx = 7;
    return SCARD_S_SUCCESS;
}
LONG release(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}
LONG list(SCARDCONTEXT, LPCSTR, LPSTR out, LPDWORD size) {
    // PC/SC returns reader names as one block, each name ended by a zero byte and the block by one
    // more. The literal's own terminator is that last byte: 9 + 9 + 1 = 19, which sizeof counts. A
    // null out asks for the size alone.
    static constexpr char kNames[] = "Reader A\0Reader B\0";
    if (out) std::memcpy(out, kNames, sizeof kNames);
    *size = sizeof kNames;
    return SCARD_S_SUCCESS;
}
LONG connect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD proto) {
    if (script.connect != SCARD_S_SUCCESS) return script.connect;
    *card = 9;
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}
LONG disconnect(SCARDHANDLE, DWORD) {
    return script.disconnect;
}
LONG status(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE, LPDWORD atrLen) {
    *state = SCARD_PRESENT;
    *atrLen = 0;
    return SCARD_S_SUCCESS;
}

struct ScriptedPcsc : ::testing::Test, ClientHarness {
    void SetUp() override {
        saved = pcsc::api();
        // The fakes must stand in the order of Api's members. The null slots are calls these tests
        // do not get to; a new test that reaches one would crash until it has a fake. The table is
        // in place before make, so the client starts on the fakes.
        pcsc::api() = pcsc::Api{establish, release, list,    connect, disconnect, nullptr, nullptr,
                                status,    nullptr, nullptr, nullptr, nullptr,    nullptr};
        script = Script{};
        make(false);
    }
    void TearDown() override {
        client->close();
        client.reset();
        // Contexts may be given back after the client has gone, so this waits for them, for about
        // 2 seconds at most (400 times 5 ms). Putting the real table back earlier could hand the
        // made-up context 7 to the real release function.
        for (int i = 0; i < 400 && pcsc::contextsHeld() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The budget is shared by the whole process and one test sets it to 0, which would leave
        // later tests without a context.
        pcsc::setContextBudget(64);
        pcsc::api() = saved;
    }
    pcsc::Api saved;
};

TEST_F(ScriptedPcsc, AFailedReleaseIsAWarningAndTheEntryGoesAllTheSame) {
    ASSERT_EQ(call("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(call("ConnectToCard", R"(["r"])"), "true");
    script.disconnect = static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    // Started after both connects, because the lines are compared as a whole list below and theirs
    // would be in it.
    StderrCapture cap;
    EXPECT_EQ(call("DisconnectFromReader", R"(["r"])"), "<none>");
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{
                  "[device_0] Warning: Failed to disconnect from card: Invalid handle. "
                  "(0x80100003)",
                  "[device_0] Disconnected from reader: r",
              }));
    // The raw string needs the delimiter j, as the message holds a closing bracket followed by a
    // quote. A failure reported by PC/SC carries its code, where the service's own refusals leave
    // "code" empty.
    EXPECT_EQ(
        lastError(),
        R"j({"code":"0x80100003","message":"Failed to disconnect from card: Invalid handle. (0x80100003)","method":"DisconnectFromReader"})j");
    EXPECT_EQ(call("GetDeviceName", R"(["r"])"), "\"\"");
}

TEST_F(ScriptedPcsc, ReaderIndexPicksAmongTheListedReaders) {
    // The list has two names, so 0 and 1 pick directly, while -1 and 2 lie outside it and both
    // fall back to the first. Each round replaces the entry of the same alias.
    const std::pair<int64_t, const char*> cases[] = {
        {-1, "Reader A"}, {0, "Reader A"}, {1, "Reader B"}, {2, "Reader A"}};
    for (const auto& [index, name] : cases) {
        SCOPED_TRACE(index);
        settings.readerIndex = index;
        ASSERT_EQ(call("ConnectToReader", R"(["r"])"), "true");
        EXPECT_EQ(call("GetDeviceName", R"(["r"])"), std::string("\"") + name + "\"");
    }
}

// Every row that calls PC/SC answers its fallback when no context can be had,
// and the failure names it.
TEST_F(ScriptedPcsc, RowsAnswerTheirFallbackWhenEveryContextIsInUse) {
    // With a budget of 0 even the first context is refused. No reader can be attached then, so
    // "false" or "null" alone could also mean an unknown alias; the log line and the recorded
    // failure show that the context was what was missing.
    pcsc::setContextBudget(0);
    const std::pair<const char*, const char*> cases[] = {
        {"ConnectToReader", "false"}, {"ListReaders", "[]"},          {"ConnectToCard", "false"},
        {"SendRawCmd", "\"\""},       {"WaitCardInsertion", "false"}, {"GetCardStatus", "null"},
    };
    for (const auto& [method, want] : cases) {
        SCOPED_TRACE(method);
        StderrCapture cap;
        EXPECT_EQ(call(method, R"(["r",1,[0]])"), want);
        EXPECT_TRUE(cap.has("[device_0] PC/SC context limit reached (0 in use)"))
            << ::testing::PrintToString(cap.lines());
        EXPECT_EQ(lastError(),
                  std::string(R"({"code":"","message":"PC/SC context limit reached","method":")") +
                      method + "\"}");
    }
}

}  // namespace
}  // namespace corvane::readers
