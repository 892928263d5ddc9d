// Readers, cards, APDUs, waits and jobs against the real pcscd with the vpcd
// driver and our virtual card.
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pcsc/pcsc.h"
#include "platform/processors.h"
#include "process.h"
#include "procfs.h"
#include "real_service.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

struct RealService : RealServiceTest {
    // The log holds needle exactly n times (the log reaches us a little late).
    bool countIs(const std::string& needle, std::size_t n) {
        return service->waitForCount(needle, n, 2s) && !service->waitForCount(needle, n + 1, 50ms);
    }
};

std::string ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

TEST_F(RealService, ReaderIndexTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"-1", kReader0}, {"0", kReader0}, {"1", kReader1}, {"2", kReader0}, {"5", kReader0}};
    for (const auto& [index, name] : cases) {
        SCOPED_TRACE(index);
        start({"-reader-index", index});
        auto c = client();
        EXPECT_EQ(c->result("ConnectToReader", R"(["a"])"), "true");
        EXPECT_EQ(c->result("ConnectToReader", R"(["b"])"), "true");
        EXPECT_EQ(c->result("GetDeviceName", R"(["b"])"), std::string("\"") + name + "\"");
        const int idx = std::string(name) == kReader1 ? 1 : 0;
        EXPECT_TRUE(service->waitFor(std::string("[device_0] Available readers: [") + kReader0 +
                                     " " + kReader1 + "], selecting index " + std::to_string(idx) +
                                     ": " + name + "\n"));
        EXPECT_TRUE(service->waitFor(std::string("[device_0] Connected to PC/SC reader: ") + name +
                                     " (index " + std::to_string(idx) + ")\n"));
    }
}

TEST_F(RealService, CardStateMachine) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0]])"), "\"\"");  // no card connection yet
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_TRUE(countIs("[device_0] PC/SC card connected on r\n", 1));
    EXPECT_EQ(c->result("DisconnectFromCard", R"(["r"])"), "<none>");
    EXPECT_EQ(c->result("IsConnectedToCard", R"(["r"])"), "false");
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"),
              "\"kAA=\"");  // the handle stays open
    EXPECT_EQ(c->result("ReconnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(c->result("IsConnectedToCard", R"(["r"])"), "true");
    EXPECT_TRUE(countIs("[device_0] PC/SC card connected on r\n", 1));
    // Attaching again starts afresh: the card state stays, ActiveCard does not.
    EXPECT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(c->result("IsConnectedToCard", R"(["r"])"), "false");
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0]])"), "\"\"");
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_TRUE(countIs("[device_0] PC/SC card connected on r\n", 2));
    EXPECT_EQ(c->result("DisconnectFromReader", R"(["r"])"), "<none>");
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "false");
    EXPECT_TRUE(service->waitFor("[device_0] No card connection on reader: r\n"));
    EXPECT_EQ(service->err().find("Warning: Failed to disconnect"), std::string::npos);
}

TEST_F(RealService, ConnectToCardOnAnEmptyReaderFails) {
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "false");
    EXPECT_TRUE(service->waitFor("[device_0] Failed to connect to card in reader r: "));
    EXPECT_EQ(c->result("IsConnectedToCard", R"(["r"])"), "false");
    // The encoding job reports it.
    const std::string id = c->result("EncodeFromQueue", R"(["T",null])");
    auto note = c->notification(3s);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "{\"message\":\"Failed to connect to card\",\"processId\":" + id +
                         ",\"type\":\"Error\"}");
}

TEST_F(RealService, ApduArgumentsReachTheCardAsBytes) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    struct Case {
        const char* cmd;
        Bytes sent;  // empty: nothing reaches the card
        const char* result;
    };
    const Case cases[] = {
        {"[0,164,4,0]", {0x00, 0xA4, 0x04, 0x00}, "\"kAA=\""},
        {"[0,\"A4\",4,0]", {0x00, 0x04, 0x00}, "\"kAA=\""},
        {"[255.9,256,-1,-1.5,0.9,2147483647,2147483648,1e10,true,null]",
         {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00},
         "\"kAA=\""},
        {"\"00A4040000\"", {0x00, 0xA4, 0x04, 0x00, 0x00}, "\"kAA=\""},
        {"\"00A40400\"", {0xD3, 0x40, 0x38, 0xD3, 0x8D, 0x34}, "\"kAA=\""},
        {"\"AKQEAA==\"", {0x00, 0xA4, 0x04, 0x00}, "\"kAA=\""},
        {"\"\"", {}, "\"\""},
        {"\"xyz\"", {}, "\"\""},
        {"[]", {}, "\"\""},
        {"[\"00\"]", {}, "\"\""},
        {"7", {}, "\"\""},
        {"null", {}, "\"\""},
        {"{}", {}, "\"\""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.cmd);
        card0.clearCommands();
        EXPECT_EQ(c->result("SendRawCmd", std::string("[\"r\",null,") + cs.cmd + "]"), cs.result);
        auto got = card0.commands();
        if (cs.sent.empty()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], cs.sent);
        }
    }
    card0.setResponder([](const Bytes&) { return Bytes{0x6A, 0x82}; });
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"aoI=\"");
    card0.setResponder([](const Bytes& cmd) {
        Bytes r(300, 0x5A);
        r.push_back(cmd.back());
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    });
    std::string longResponse = c->result("SendRawCmd", R"(["r",0,[0,176,0,0,0]])");
    EXPECT_EQ(longResponse.size(), 2 + (303 + 2) / 3 * 4);
    ASSERT_TRUE(service->waitFor("APDU: 00B0000000, Response: 5A5A"));
    const std::string err = service->err();
    EXPECT_NE(err.find("[device_0] SendRawCmd on reader: r, APDU: 00A40400, Response: 6A82\n"),
              std::string::npos);
    EXPECT_NE(
        err.find(
            "[device_0] Failed to decode as base64 or hex: invalid hex digit 'x' at offset 0\n"),
        std::string::npos);
    EXPECT_NE(err.find("[device_0] Received empty APDU, returning empty response\n"),
              std::string::npos);
    EXPECT_NE(err.find("[device_0] Invalid APDU format\n"), std::string::npos);
}

TEST_F(RealService, TransmitToARemovedCardFails) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    card0.remove();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"\"");
    EXPECT_TRUE(service->waitFor("[device_0] Failed to transmit APDU: "));
    // A card put back: the dead handle is dropped and a new one opened.
    ASSERT_TRUE(card0.insert());
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_TRUE(countIs("[device_0] PC/SC card connected on r\n", 2));
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
}

TEST_F(RealService, WaitsWithTimeLimits) {
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    struct Case {
        const char* args;
        bool present;  // a card in the reader during the wait
        const char* result;
        Clock::duration min, max;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"(["r",300])",
         false,
         "false",
         280ms,
         1500ms,
         {"[device_0] Waiting for card insertion on reader: r (timeout: 300 ms, 0/-1=indefinite)",
          "[device_0] Calling GetStatusChange with timeout=300, CurrentState=",
          "[device_0] Card insertion wait timeout expired"}},
        {R"(["r",1.9])",
         false,
         "false",
         0ms,
         1000ms,
         {"[device_0] Waiting for card insertion on reader: r (timeout: 1 ms, 0/-1=indefinite)"}},
        // A card already in the reader is found at once, with a limit or without.
        {R"(["r",300])",
         true,
         "true",
         0ms,
         100ms,
         {"[device_0] Initial state: CurrentState=0, EventState=",
          "[device_0] \xE2\x9C\x85 Card DETECTED on reader: r (EventState="}},
        {R"(["r"])",
         true,
         "true",
         0ms,
         100ms,
         {"[device_0] \xE2\x9C\x85 Card DETECTED on reader: r (EventState="}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.args);
        if (cs.present) {
            ASSERT_TRUE(card0.insert());
        }
        const auto before = service->err().size();
        const auto t0 = Clock::now();
        EXPECT_EQ(c->result("WaitCardInsertion", cs.args), cs.result);
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, cs.min) << ms(took);
        EXPECT_LE(took, bound(std::chrono::duration_cast<std::chrono::milliseconds>(cs.max)))
            << ms(took);
        EXPECT_TRUE(service->waitFor(cs.lines.back(), 2s, before));
        const std::string err = service->err().substr(before);
        for (const auto& l : cs.lines)
            EXPECT_NE(err.find(l), std::string::npos) << l << "\n" << err;
        card0.remove();
    }
    // On an empty reader a removal wait answers true at once, with a limit or without.
    std::this_thread::sleep_for(200ms);
    for (const char* args : {R"(["r",300])", R"(["r"])"}) {
        SCOPED_TRACE(args);
        auto t0 = Clock::now();
        EXPECT_EQ(c->result("WaitCardRemoval", args), "true");
        EXPECT_LT(Clock::now() - t0, bound(100ms));
    }
    EXPECT_TRUE(service->waitForCount(
        "[device_0] \xE2\x9C\x85 Card REMOVED from reader: r (EventState=", 2));
}

TEST_F(RealService, WaitsSeeInsertionAndRemoval) {
    start({"-debug"});
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["first"])"), "true");
    ASSERT_EQ(c->result("ConnectToReader", R"(["second"])"), "true");
    // Without a limit (1e19 truncates to the most negative value), by the default reader.
    c->sendText(rpc("w1", "WaitCardInsertion", R"(["",1e19])"));
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(card0.insert());
    EXPECT_EQ(c->read(5s).value_or(""), R"({"id":"w1","method":"","args":null,"result":true})");
    c->sendText(rpc("w2", "WaitCardRemoval", R"(["second"])"));
    std::this_thread::sleep_for(400ms);
    card0.remove();
    EXPECT_EQ(c->read(5s).value_or(""), R"({"id":"w2","method":"","args":null,"result":true})");
    ASSERT_TRUE(service->waitFor("Card REMOVED from reader: second"));
    const std::string err = service->err();
    for (const char* line : {
             "[DEBUG] waitCardInsertion: alias=\"\", timeout=-9223372036854775808 ms\n",
             "[device_0] Selected default reader at index 0: first\n",
             "[DEBUG] waitCardInsertion: selected reader: alias=\"first\", device=\"Virtual PCD 00 "
             "00\"\n",
             "[device_0] Waiting for card insertion on reader: first (timeout: "
             "-9223372036854775808 ms, 0/-1=indefinite)\n",
             "[device_0] Getting initial reader state...\n",
             "[device_0] Calling GetStatusChange with timeout=-1, CurrentState=",
             "[device_0] GetStatusChange returned: err=<nil>, EventState=",
             "[device_0] \xE2\x9C\x85 Card DETECTED on reader: first (EventState=",
             "[device_0] Using reader alias: \"second\"\n",
             "[device_0] Waiting for card removal on reader: second (timeout: -1 ms, "
             "0/-1=indefinite)\n",
             "[device_0] \xE2\x9C\x85 Card REMOVED from reader: second (EventState=",
         }) {
        EXPECT_NE(err.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(err.find("waitCardRemoval:"),
              std::string::npos);  // the removal twin has no debug lines
}

// A client's wait must not hold up anyone else's card exchanges.
TEST_F(RealService, OneConnectionsWaitHoldsUpNoOtherConnection) {
    ASSERT_TRUE(card0.insert());
    auto a = client();
    auto b = client();
    ASSERT_EQ(a->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(b->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(b->result("ConnectToCard", R"(["r"])"), "true");
    a->sendText(rpc("wait", "WaitCardRemoval", R"(["r"])"));
    std::this_thread::sleep_for(300ms);  // A is inside its status-change call now
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(b->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
        EXPECT_LT(Clock::now() - t0, bound(200ms)) << ms(Clock::now() - t0);
        t0 = Clock::now();
        EXPECT_EQ(b->result("ConnectToReader", R"(["other"])"), "true");
        EXPECT_LT(Clock::now() - t0, bound(200ms)) << ms(Clock::now() - t0);
    }
    card0.remove();
    EXPECT_EQ(a->read(5s).value_or(""), R"({"id":"wait","method":"","args":null,"result":true})");
}

TEST_F(RealService, ASlowCardHoldsUpOnlyItsOwnConnection) {
    ASSERT_TRUE(card0.insert());
    card0.setDelay(2s);
    auto a = client();
    auto b = client();
    ASSERT_EQ(a->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(a->result("ConnectToCard", R"(["r"])"), "true");
    a->sendText(rpc("slow", "SendRawCmd", R"(["r",0,[0,164,4,0]])"));
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(b->result("ConnectToReader", R"(["x"])"), "true");
    EXPECT_EQ(b->result("WaitCardInsertion", R"(["x",1])"), "true");
    EXPECT_EQ(b->result("GetDeviceName", R"(["x"])"), std::string("\"") + kReader0 + "\"");
    EXPECT_LT(Clock::now() - t0, bound(300ms)) << ms(Clock::now() - t0);
    EXPECT_EQ(a->read(5s).value_or(""), R"({"id":"slow","method":"","args":null,"result":"kAA="})");
    card0.setDelay(0ms);
}

TEST_F(RealService, CardHandlesAreReleased) {
    ASSERT_TRUE(card0.insert());
    // pcscd allows 200 handles a reader: leaking one per client would fail here.
    for (int i = 0; i < 250; ++i) {
        SCOPED_TRACE(i);
        auto c = client();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
        ASSERT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
        c->close(1001);
    }
    // And so are the handles of replaced entries.
    auto c = client();
    for (int i = 0; i < 250; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    }
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
}

// Each I/O thread keeps to a processor of its own, and the PC/SC worker of a
// connection to its I/O thread's, so that handing a request to the worker and
// its answer back wakes no other processor.
// By default no thread keeps to a processor: a program that keeps one busy
// delays none of the service's connections. With -pin-threads each I/O
// thread keeps to a processor of its own, and the threads it starts (a
// connection's own, a wait's) keep to it too.
TEST_F(RealService, ThreadsKeepToAProcessorOnlyWhenAsked) {
    const std::vector<int> all = platform::allowedProcessors();
    if (all.size() < 3) GTEST_SKIP() << "fewer than three processors";
    ASSERT_TRUE(card0.insert());
    auto single = [](const std::string& cpus) {
        return cpus.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "-pin-threads -io-threads 3" : "default");
        start(pinned ? std::vector<std::string>{"-pin-threads", "-io-threads", "3"}
                     : std::vector<std::string>{});
        const auto before = threadProcessors(service->pid());
        std::set<std::string> ioProcessors;
        for (const auto& [tid, cpus] : before)
            if (single(cpus)) ioProcessors.insert(cpus);
        EXPECT_EQ(ioProcessors.size(), pinned ? 3u : 0u);

        auto c = client();
        ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
        ASSERT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
        EXPECT_EQ(c->result("WaitCardInsertion", R"(["r",1])"), "true");
        int started = 0;
        for (const auto& [tid, cpus] : threadProcessors(service->pid())) {
            if (before.count(tid)) continue;
            ++started;
            if (pinned) {
                EXPECT_TRUE(ioProcessors.count(cpus)) << "thread " << tid << " runs on " << cpus;
            } else {
                EXPECT_FALSE(single(cpus)) << "thread " << tid << " keeps to " << cpus;
            }
        }
        EXPECT_GE(started, 1);  // the connection's own thread
    }
}

// A connection's APDU is answered by the thread that read it, which makes the
// card call itself: each wakes one thread of the service for the request and
// once more for pcscd's answer, where a hand-off to another thread would wake
// two for each.
TEST_F(RealService, AnApduWakesOneThreadOfTheService) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    ASSERT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    constexpr int kApdus = 200;
    const long before = contextSwitches(service->pid());
    for (int i = 0; i < kApdus; ++i)
        ASSERT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    const double perApdu = static_cast<double>(contextSwitches(service->pid()) - before) / kApdus;
    RecordProperty("switches_per_apdu", std::to_string(perApdu));
    EXPECT_LT(perApdu, 3.0);
}

// PINs travel in VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER: their
// data field never reaches the log, in plain or debug lines, whatever form
// the command came in. Other commands are logged as they are.
TEST_F(RealService, PinsNeverReachTheLog) {
    ASSERT_TRUE(card0.insert());
    start({"-debug"});
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    struct Case {
        const char* label;
        const char* args;
        const char* shown;   // the command as the log shows it
        const char* secret;  // what must not show
    };
    const Case cases[] = {
        {"VERIFY as an array", R"(["r",0,[0,32,0,129,8,49,50,51,52,53,54,255,255]])",
         "0020008108<redacted 8 bytes>", "313233343536"},
        {"CHANGE REFERENCE DATA as hex", R"(["r",0,"002400811031323334FFFFFFFF35363738FFFFFFFF"])",
         "0024008110<redacted 16 bytes>", "31323334FFFFFFFF35363738"},
        {"RESET RETRY COUNTER as base64, other class", R"(["r",0,"gCwAgQgxMjM0NTY3OA=="])",
         "802C008108<redacted 8 bytes>", "gCwAgQgxMjM0NTY3OA"},
        {"extended length", R"(["r",0,[0,32,0,129,0,0,4,57,57,57,57]])",
         "00200081000004<redacted 4 bytes>", "39393939"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        EXPECT_EQ(c->result("SendRawCmd", cs.args), "\"kAA=\"");
        EXPECT_TRUE(service->waitFor(std::string("[device_0] SendRawCmd on reader: r, APDU: ") +
                                     cs.shown + ", Response: 9000\n"));
        EXPECT_TRUE(service->waitFor(std::string(" bytes: ") + cs.shown + "\n"));
    }
    // A SELECT shows whole.
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0,2,63,0]])"), "\"kAA=\"");
    EXPECT_TRUE(service->waitFor("APDU: 00A40400023F00, Response: 9000\n"));
    const std::string err = service->err();
    for (const auto& cs : cases) EXPECT_EQ(err.find(cs.secret), std::string::npos) << cs.label;
    // The card itself got the PIN, of course.
    EXPECT_EQ(card0.commands().front(),
              (Bytes{0, 0x20, 0, 0x81, 8, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF}));
}

// Attaching and waiting without a time limit, 250 clients would take all of
// pcscd's client threads from the rest of the workstation. The service holds
// at most its budget of contexts and refuses the rest at once; another
// program still reaches the card meanwhile; and when the clients go, their
// waits are cancelled and every context, handle and thread is given back.
TEST_F(RealService, ContextBudgetAndRelease) {
    ASSERT_TRUE(card0.insert());
    start({"-reader-index", "1"});  // the waits watch reader 1, which stays empty
    std::this_thread::sleep_for(300ms);
    const pid_t daemon = Pcscd::pid();
    const int pcscdThreads = threadCount(daemon);
    // A sanitizer's runtime opens pipes of its own: there, count sockets only.
    auto descriptors = [&] {
        return kSanitized ? openDescriptors(service->pid(), "socket:")
                          : openDescriptors(service->pid());
    };
    const std::size_t fds = descriptors();
    const int threads = threadCount(service->pid());

    std::vector<std::unique_ptr<WsClient>> clients, refused;
    for (int i = 0; i < 250; ++i) {
        auto c = client();
        ASSERT_TRUE(c);
        const std::string attached = c->result("ConnectToReader", R"(["r"])");
        c->sendText(rpc("w", "WaitCardInsertion", R"(["r"])"));
        (attached == "true" ? clients : refused).push_back(std::move(c));
    }
    EXPECT_GE(clients.size(), 32u);
    EXPECT_LE(clients.size(), 64u);
    EXPECT_TRUE(service->waitFor("PC/SC context limit reached (64 in use)\n"));
    // A client that could not attach gets its wait refused at once too.
    for (auto& c : refused)
        EXPECT_EQ(c->read(bound(2s)).value_or(""),
                  R"({"id":"w","method":"","args":null,"result":false})");
    // A thread for each context, and the I/O threads that the connections
    // past the budget, served there, may start: one per processor at most.
    const int loops =
        static_cast<int>(std::max<std::size_t>(platform::allowedProcessors().size(), 2));
    EXPECT_LE(threadCount(service->pid()), threads + 64 + loops - 2);

    // Another program of the workstation still gets a context and its card.
    {
        pcsc::Context ctx;
        ASSERT_TRUE(pcsc::Context::establish(ctx).ok());
        pcsc::Card card;
        ASSERT_TRUE(ctx.connect(kReader0, card).ok());
        std::vector<uint8_t> resp;
        EXPECT_TRUE(card.transmit(std::vector<uint8_t>{0, 0xA4, 4, 0}, resp).ok());
        EXPECT_EQ(resp, (Bytes{0x90, 0x00}));
    }

    clients.clear();
    refused.clear();
    const auto gone = Clock::now();
    auto back = [&] {
        return threadCount(daemon) <= pcscdThreads && descriptors() == fds &&
               threadCount(service->pid()) == threads;
    };
    while (!back() && Clock::now() - gone < bound(2s)) std::this_thread::sleep_for(20ms);
    EXPECT_LE(threadCount(daemon), pcscdThreads);
    EXPECT_EQ(descriptors(), fds) << descriptorList(service->pid());
    EXPECT_EQ(threadCount(service->pid()), threads);
    EXPECT_TRUE(service->waitFor("] Wait cancelled\n"));
}

}  // namespace
}  // namespace corvane::test
