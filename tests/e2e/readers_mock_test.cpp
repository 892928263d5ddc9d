// Reader, card, APDU, wait and encoding methods in mock mode.
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

// Drives a mock-mode service through its WebSocket interface and checks two things side by side:
// the JSON text each call returns and the lines the service logs on standard error. The fixture
// starts one fresh service and one client per test, so the client is device_0 and the log holds
// only that test's calls, in call order. Tests first call methods through the client, then wait
// for the last log line they expect, and only then compare whole lists of lines. The reader index
// test starts its own services, because each case needs a different command line.
struct MockService : ::testing::Test {
    void SetUp() override {
        service = startMock(port, {"-debug"});
        client = WsClient::connect(port);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use client
        // without checking it again.
        ASSERT_TRUE(client);
    }
    // Plain lines written after the start-up ones (debug lines left out).
    std::vector<std::string> plainLines() {
        // rfind with position 0 can match only at the start of the line, so it works as a "starts
        // with" test. A line that merely contains one of these prefixes further on is kept.
        std::vector<std::string> out;
        for (auto& l : logLines(service->err()))
            if (l.rfind("[DEBUG]", 0) != 0 && l.rfind("Corvane starting", 0) != 0 &&
                l.rfind("\xF0\x9F\x90\x9B", 0) != 0)
                out.push_back(l);
        return out;
    }
    // Filled in by startMock, which takes it by reference; it must be set before the client
    // connects.
    int port = 0;
    // Declared before client on purpose to keep: members are destroyed in reverse order, so the
    // connection is closed before the process object goes.
    std::unique_ptr<Process> service;
    std::unique_ptr<WsClient> client;
};

// No case here attaches a reader, since both ConnectToReader calls lack a usable alias and return
// false. Every alias named is therefore unknown, and the answers are the fallbacks: false, an
// empty string, no result, or the default card type.
TEST_F(MockService, ShortArgumentListsAndMissingAliases) {
    struct Case {
        const char* method;
        const char* args;
        const char* want;
    };
    const Case cases[] = {
        {"ConnectToReader", "[]", "false"},
        {"DisconnectFromReader", "[]", "<none>"},
        {"GetDeviceName", "[]", "\"\""},
        {"GetDeviceType", "[]", "\"\""},
        {"SetCardType", "[\"x\"]", "<none>"},
        {"GetCardType", "[]", "\"DESFireEV1\""},
        {"CreateCardContext", "[]", "\"\""},
        {"DestroyCardContext", "[\"x\"]", "<none>"},
        {"ConnectToCard", "[]", "false"},
        {"IsConnectedToCard", "[]", "false"},
        {"DisconnectFromCard", "[]", "<none>"},
        {"ReconnectToCard", "[]", "false"},
        {"SendRawCmd", "[\"x\",0]", "\"\""},
        {"WaitCardInsertion", "[]", "false"},
        {"WaitCardRemoval", "[]", "false"},
        {"EncodeFromQueue", "[\"T1\"]", "<none>"},
        // An alias without an entry.
        {"GetDeviceName", "[\"nobody\"]", "\"\""},
        {"GetDeviceType", "[\"nobody\"]", "\"\""},
        {"GetCardType", "[\"nobody\"]", "\"DESFireEV1\""},
        {"CreateCardContext", "[\"nobody\"]", "\"\""},
        {"ConnectToCard", "[\"nobody\"]", "false"},
        {"IsConnectedToCard", "[\"nobody\"]", "false"},
        {"SendRawCmd", "[\"nobody\",0,[0]]", "\"\""},
        {"WaitCardInsertion", "[\"nobody\",100]", "false"},
        {"WaitCardRemoval", "[\"nobody\"]", "false"},
        {"WaitCardInsertion", "[\"\"]", "false"},
        {"GetChipIdentifier", "[]", "\"\""},
        // Arguments of the wrong kind are answered like missing ones.
        {"ConnectToReader", "[7]", "false"},
        {"GetCardType", "[null]", "\"DESFireEV1\""},
        {"SendRawCmd", "[{},0,[0]]", "\"\""},
        {"EncodeFromQueue", "[1,null]", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + c.args);
        EXPECT_EQ(client->result(c.method, c.args), c.want);
    }
    // Only a few cases write plain lines. Each wait on "nobody" writes two, the alias it uses and
    // then the failed lookup; the wait with an empty alias writes the last two, as there is no
    // first reader to fall back on. The short or mistyped calls must add nothing here.
    const std::vector<std::string> want = {
        "[device_0] Reader not found: nobody",
        "[device_0] Using reader alias: \"nobody\"",
        "[device_0] Reader not found: nobody",
        "[device_0] Using reader alias: \"nobody\"",
        "[device_0] Reader not found: nobody",
        "[device_0] Empty alias detected - using DEFAULT/FIRST contactless reader",
        "[device_0] No readers available",
    };
    // Standard error is read separately from the WebSocket responses, so a response in hand does
    // not mean its log line has arrived. Waiting for the last expected line makes the full
    // comparison below repeatable.
    ASSERT_TRUE(service->waitFor("No readers available"));
    EXPECT_EQ(plainLines(), want);
    auto err = service->err();
    EXPECT_NE(err.find("[DEBUG] connectToCard: missing alias argument\n"), std::string::npos);
    EXPECT_NE(err.find("[DEBUG] disconnectFromCard: missing alias argument\n"), std::string::npos);
    // The call [\"x\",0] carries two arguments where three are needed, hence "got 2, need 3".
    EXPECT_NE(err.find("[DEBUG] sendRawCmd: insufficient arguments, got 2, need 3\n"),
              std::string::npos);
    EXPECT_NE(err.find("[DEBUG] waitCardInsertion: missing alias argument\n"), std::string::npos);
}

// One alias is taken through its whole life: attached, changed, attached again and detached. The
// calls build on each other's state, so a new call in the middle can change later answers as well
// as the list of log lines.
TEST_F(MockService, ReaderFieldsAndReplacement) {
    EXPECT_EQ(client->result("ConnectToReader", R"(["left"])"), "true");
    EXPECT_EQ(client->result("GetDeviceName", R"(["left"])"), "\"ACS ACR122U PICC Interface\"");
    EXPECT_EQ(client->result("GetDeviceType", R"(["left"])"), "\"PC/SC\"");
    EXPECT_EQ(client->result("GetCardType", R"(["left"])"), "\"DESFireEV1\"");
    EXPECT_EQ(client->result("SetCardType", R"(["left","MIFARE"])"), "<none>");
    EXPECT_EQ(client->result("GetCardType", R"(["left"])"), "\"MIFARE\"");
    // An empty card type is accepted and logged as given, with two spaces in the line, but reading
    // it back yields the default type.
    EXPECT_EQ(client->result("SetCardType", R"(["left",""])"), "<none>");
    EXPECT_EQ(client->result("GetCardType", R"(["left"])"), "\"DESFireEV1\"");
    const std::string ctx = client->result("CreateCardContext", R"(["left"])");
    ASSERT_EQ(ctx.rfind("\"ctx_left_", 0), 0u);
    // The opening quote and ctx_left_ take 1 + 9 = 10 characters, so the number starts at index
    // 10. stol stops by itself at the closing quote.
    const long secs = std::stol(ctx.substr(10));
    // The number is the Unix time in seconds; 2 seconds of difference are allowed for the time
    // between the call and this check.
    EXPECT_NEAR(secs,
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count(),
                2);
    // The context named here is not the one created above, yet the call still logs a destroyed
    // context for the reader.
    EXPECT_EQ(client->result("DestroyCardContext", R"(["left","other"])"), "<none>");
    EXPECT_EQ(client->result("ConnectToCard", R"(["left"])"), "true");
    EXPECT_EQ(client->result("IsConnectedToCard", R"(["left"])"), "true");
    // A second attach starts every field afresh.
    EXPECT_EQ(client->result("SetCardType", R"(["left","X"])"), "<none>");
    EXPECT_EQ(client->result("ConnectToReader", R"(["left"])"), "true");
    EXPECT_EQ(client->result("IsConnectedToCard", R"(["left"])"), "false");
    EXPECT_EQ(client->result("GetCardType", R"(["left"])"), "\"DESFireEV1\"");
    // An empty alias is a valid name to attach under and gets an entry of its own, beside "left".
    EXPECT_EQ(client->result("ConnectToReader", R"([""])"), "true");
    EXPECT_EQ(client->result("GetDeviceName", R"([""])"), "\"ACS ACR122U PICC Interface\"");
    EXPECT_EQ(client->result("DisconnectFromReader", R"(["left"])"), "<none>");
    // Detaching an alias that is already gone is harmless and is logged again, which is why two
    // such lines are awaited below.
    EXPECT_EQ(client->result("DisconnectFromReader", R"(["left"])"), "<none>");
    EXPECT_EQ(client->result("GetDeviceName", R"(["left"])"), "\"\"");
    ASSERT_TRUE(service->waitForCount("Disconnected from reader: left", 2));
    const std::vector<std::string> want = {
        "[device_0] Connected to mock PC/SC reader: ACS ACR122U PICC Interface (index 0)",
        "[device_0] Card type set to: MIFARE for reader: left",
        "[device_0] Card type set to:  for reader: left",
        "[device_0] Created card context: " + ctx.substr(1, ctx.size() - 2),
        "[device_0] Destroyed card context for reader: left",
        "[device_0] Connected to card on left",
        "[device_0] Card type set to: X for reader: left",
        "[device_0] Connected to mock PC/SC reader: ACS ACR122U PICC Interface (index 0)",
        "[device_0] Connected to mock PC/SC reader: ACS ACR122U PICC Interface (index 0)",
        "[device_0] Disconnected from reader: left",
        "[device_0] Disconnected from reader: left",
    };
    EXPECT_EQ(plainLines(), want);
}

TEST(MockReaders, ReaderIndexPicksTheMockName) {
    // The mock has names for indexes 0 to 2. Values outside that range, here -1 and 5, fall back
    // to index 0, and the log shows the index used rather than the one asked for.
    const std::pair<const char*, const char*> cases[] = {
        {"-1", "ACS ACR122U PICC Interface (index 0)"},
        {"0", "ACS ACR122U PICC Interface (index 0)"},
        {"1", "Gemalto PC Twin Reader (index 1)"},
        {"2", "SCR3310 USB Smart Card Reader (index 2)"},
        {"5", "ACS ACR122U PICC Interface (index 0)"},
    };
    for (const auto& [index, line] : cases) {
        SCOPED_TRACE(index);
        int port;
        auto p = startMock(port, {"-reader-index", index});
        auto c = WsClient::connect(port);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        EXPECT_TRUE(
            p->waitFor(std::string("[device_0] Connected to mock PC/SC reader: ") + line + "\n"));
    }
}

TEST_F(MockService, CardStateApduAndWaits) {
    ASSERT_EQ(client->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(client->result("DisconnectFromCard", R"(["ghost"])"), "<none>");
    EXPECT_EQ(client->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(client->result("IsConnectedToCard", R"(["r"])"), "true");
    EXPECT_EQ(client->result("DisconnectFromCard", R"(["r"])"), "<none>");
    EXPECT_EQ(client->result("IsConnectedToCard", R"(["r"])"), "false");
    // Reconnecting takes at least half a second even in mock mode, so callers see a pause like
    // this one before the answer.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client->result("ReconnectToCard", R"(["r"])"), "true");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(client->result("IsConnectedToCard", R"(["r"])"), "true");
    // Mock mode answers every command with 61 00, whatever argument 2 holds.
    for (const char* cmd : {"[0,164,4,0]", "null", "\"xyz\"", "{}", "7", "true", "[]"}) {
        SCOPED_TRACE(cmd);
        // YQA= is the Base64 form of the two bytes 61 00.
        EXPECT_EQ(client->result("SendRawCmd", std::string("[\"r\",0,") + cmd + "]"), "\"YQA=\"");
    }
    // The mock waits must return at once: the first has a timeout of 5000 ms, yet both together
    // have to finish within 500 ms.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client->result("WaitCardInsertion", R"(["r",5000])"), "true");
    // With an empty alias the wait picks the first attached reader, which is "r" at index 0, as
    // the log lines below show.
    EXPECT_EQ(client->result("WaitCardRemoval", R"(["",1])"), "true");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_TRUE(service->waitFor("Card removal (mock mode)"));
    auto lines = plainLines();
    // Fourteen lines are the seven commands, three for the insertion wait and four for the removal
    // wait, which logs one more for choosing the default reader. Adding a command to the loop
    // above changes this count.
    const std::vector<std::string> tail(lines.end() - 14, lines.end());
    const std::vector<std::string> want = {
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] SendRawCmd (mock) on reader: r",
        "[device_0] Using reader alias: \"r\"",
        "[device_0] Waiting for card insertion on reader: r (timeout: 5000 ms, 0/-1=indefinite)",
        "[device_0] Card insertion (mock mode)",
        "[device_0] Empty alias detected - using DEFAULT/FIRST contactless reader",
        "[device_0] Selected default reader at index 0: r",
        "[device_0] Waiting for card removal on reader: r (timeout: 1 ms, 0/-1=indefinite)",
        "[device_0] Card removal (mock mode)",
    };
    EXPECT_EQ(tail, want);
    // %T names a JSON kind as JSON names it.
    for (const char* kind : {"array", "null", "string", "object", "number", "boolean"})
        EXPECT_TRUE(service->waitFor(
            std::string("[DEBUG] sendRawCmd: alias=\"r\", raw cmdBytes type=") + kind + "\n", 1s))
            << kind;
}

// The SCard methods answer as a card script does: a status change waits for
// its limit, or for the card SimulateCard or InsertCard puts in from another
// connection, which the waiting connection's other requests do not wait for.
TEST_F(MockService, ScardWaitsWaitForTheirLimitOrAChange) {
    const std::string reader = "Gemalto PC Twin Reader";
    auto hand = WsClient::connect(port);
    ASSERT_TRUE(hand);
    ASSERT_EQ(client->result("SCardEstablishContext", "[]"), R"({"context":1,"ok":true})");
    auto states = [&](const std::string& current, const std::string& timeout) {
        return R"([1,[{"reader":")" + reader + R"(","currentState":)" + current + "}]," + timeout +
               "]";
    };
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client->result("SCardGetStatusChange", states("16", "300")),
              R"({"code":"0x8010000A","ok":false})");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

    struct Change {
        const char* method;
        std::string args;
        const char* known;
        const char* answer;
    };
    const Change changes[] = {
        {"SimulateCard", "[\"" + reader + "\",true]", "16",
         R"({"ok":true,"readers":[{"atr":"O4+AAYBPDKAAAAMGAwABAAAAAGo=","count":1,"eventState":65570,"reader":"Gemalto PC Twin Reader"}]})"},
        {"SimulateCard", "[\"" + reader + "\",false]", "65570",
         R"({"ok":true,"readers":[{"atr":"","count":2,"eventState":131090,"reader":"Gemalto PC Twin Reader"}]})"},
        {"InsertCard", "[\"" + reader + "\",\"mock\"]", "131090",
         R"({"ok":true,"readers":[{"atr":"O4+AAYBPDKAAAAMGAwABAAAAAGo=","count":3,"eventState":196642,"reader":"Gemalto PC Twin Reader"}]})"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.method + c.args);
        client->sendText(rpc("w", "SCardGetStatusChange", states(c.known, "null")));
        EXPECT_TRUE(client->quiet(300ms));
        // The waiting connection answers its other requests meanwhile.
        EXPECT_EQ(client->result("GetDeviceName", R"(["none"])"), "\"\"");
        EXPECT_EQ(hand->result(c.method, c.args), "true");
        auto frame = client->read(2s);
        ASSERT_TRUE(frame);
        EXPECT_NE(frame->find(c.answer), std::string::npos) << *frame;
    }
    // The card answers as the mock readers' does.
    const std::string handle =
        client->result("SCardConnect", R"([1,")" + reader + R"(","shared",["t0","t1"]])");
    EXPECT_EQ(handle, R"({"handle":1,"ok":true,"protocol":"t1"})");
    EXPECT_EQ(client->result("SCardTransmit", "[1,1,[0,164,4,0]]"), R"({"data":"YQA=","ok":true})");
    EXPECT_EQ(hand->result("InsertCard", "[\"" + reader + "\",\"other\"]"), "false");
}

TEST_F(MockService, EncodingJobs) {
    // No reader: the error may come before the response.
    const std::string id0 = client->result("EncodeFromQueue", R"(["T0",null])");
    // The notification may already have arrived while result was waiting for its response, so this
    // relies on the client keeping it until asked.
    auto note = client->notification(1s);
    ASSERT_TRUE(note);
    // id0 is still JSON text with its quotes, so it fits into the expected message unchanged.
    EXPECT_EQ(*note,
              "{\"message\":\"No reader available\",\"processId\":" + id0 + ",\"type\":\"Error\"}");

    ASSERT_EQ(client->result("ConnectToReader", R"(["r"])"), "true");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string a = client->result("EncodeFromQueue", R"(["<T&1>",{"x":1}])");
    // Starting the jobs 100 ms apart gives their completions a definite order, a before b.
    std::this_thread::sleep_for(100ms);
    const std::string b = client->result("EncodeFromQueue", R"(["T2",[]])");
    ASSERT_EQ(a.rfind("\"proc_\\u003cT\\u00261\\u003e_", 0), 0u) << a;
    ASSERT_EQ(b.rfind("\"proc_T2_", 0), 0u) << b;
    // The opening quote and proc_T2_ take 1 + 8 = 9 characters; what follows is the Unix time in
    // nanoseconds, checked below to within 2e9, that is 2 seconds.
    const long long ns = std::stoll(b.substr(9));
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_NEAR(static_cast<double>(ns), static_cast<double>(now), 2e9);
    auto first = client->notification(3s);
    // Taken between the two reads, so that it measures the first job alone: a mock job completes
    // about 2 seconds after it is requested.
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    auto second = client->notification(3s);
    ASSERT_TRUE(first && second);
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 2500ms);
    EXPECT_EQ(*first, "{\"processId\":" + a +
                          ",\"state\":\"Success\",\"templateId\":\"\\u003cT\\u00261\\u003e\","
                          "\"type\":\"ProcessCompleted\"}");
    EXPECT_EQ(*second,
              "{\"processId\":" + b +
                  ",\"state\":\"Success\",\"templateId\":\"T2\",\"type\":\"ProcessCompleted\"}");
    // The job opened the card connection.
    EXPECT_EQ(client->result("IsConnectedToCard", R"(["r"])"), "true");

    // The client leaves before completion: the job still ends and logs.
    const std::string c = client->result("EncodeFromQueue", R"(["T3",null])");
    // Dropped right after the job is accepted, well before its 2 seconds are over, so completion
    // finds no client to notify.
    client.reset();
    const std::string pid = c.substr(1, c.size() - 2);
    EXPECT_TRUE(service->waitFor("[device_0] Encoding completed: " + pid + "\n", 4s));
    // Copied only after the completion line has arrived, so the earlier lines checked below are
    // already in it.
    const std::string err = service->err();
    EXPECT_NE(err.find("Sent error notification for process " + id0.substr(1, id0.size() - 2) +
                       ": No reader available\n"),
              std::string::npos);
    EXPECT_NE(err.find("[device_0] No connected reader available for encoding\n"),
              std::string::npos);
    EXPECT_NE(err.find("[device_0] Encoding from queue: templateID=T2, processID=" +
                       b.substr(1, b.size() - 2) + "\n"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::test
