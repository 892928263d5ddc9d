// Readers as a workstation has them: listing and choosing readers, card
// events, cancelled waits, transactions, control, attributes and the reason
// of the last failure, against pcscd with the vpcd driver and our virtual
// card, and in mock mode.
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "real_service.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// The ATR of our virtual card, as the service writes it.
constexpr const char* kCardAtr = "OwIUUA==";

std::string event(const char* type, const std::string& reader, const char* atr = "") {
    return std::string("{\"atr\":\"") + atr + "\",\"reader\":\"" + reader + "\",\"type\":\"" +
           type + "\"}";
}

// GetCardStatus's answer, its members in the order the service writes them.
std::string cardStatus(const std::string& atr, bool present, bool connected, const char* protocol,
                       const std::string& reader) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return "{\"atr\":\"" + atr + "\",\"cardPresent\":" + b(present) +
           ",\"connected\":" + b(connected) + ",\"protocol\":\"" + protocol + "\",\"reader\":\"" +
           reader + "\"}";
}

struct Workstation : RealServiceTest {
    std::string lastError(WsClient& c) { return c.result("GetLastError", "[]"); }
};

TEST_F(Workstation, ListsReadersAndAttachesThemByName) {
    auto c = client();
    const std::string none = std::string("[{\"atr\":\"\",\"cardPresent\":false,\"name\":\"") +
                             kReader0 + "\"},{\"atr\":\"\",\"cardPresent\":false,\"name\":\"" +
                             kReader1 + "\"}]";
    EXPECT_EQ(c->result("ListReaders", "[]"), none);
    ASSERT_TRUE(card0.insert());
    ASSERT_TRUE(card1.insert());
    card1.setResponder([](const Bytes&) { return Bytes{0x6A, 0x82}; });
    EXPECT_EQ(c->result("ListReaders", "[]"),
              std::string("[{\"atr\":\"") + kCardAtr + "\",\"cardPresent\":true,\"name\":\"" +
                  kReader0 + "\"},{\"atr\":\"" + kCardAtr + "\",\"cardPresent\":true,\"name\":\"" +
                  kReader1 + "\"}]");
    // Each reader by its name, both used from one connection.
    EXPECT_EQ(c->result("AttachReader", std::string("[\"left\",\"") + kReader1 + "\"]"), "true");
    EXPECT_EQ(c->result("AttachReader", std::string("[\"right\",\"") + kReader0 + "\"]"), "true");
    EXPECT_EQ(c->result("GetDeviceName", R"(["left"])"), std::string("\"") + kReader1 + "\"");
    EXPECT_EQ(c->result("GetCardStatus", R"(["left"])"),
              cardStatus(kCardAtr, true, false, "", kReader1));
    EXPECT_EQ(c->result("ConnectToCard", R"(["left"])"), "true");
    EXPECT_EQ(c->result("ConnectToCard", R"(["right"])"), "true");
    EXPECT_EQ(c->result("GetCardStatus", R"(["left"])"),
              cardStatus(kCardAtr, true, true, "T=0", kReader1));
    EXPECT_EQ(c->result("SendRawCmd", R"(["left",0,[0,164,4,0]])"), "\"aoI=\"");
    EXPECT_EQ(c->result("SendRawCmd", R"(["right",0,[0,164,4,0]])"), "\"kAA=\"");
    EXPECT_EQ(card1.commands().size(), 1u);
    EXPECT_EQ(card0.commands().size(), 1u);
    EXPECT_TRUE(service->waitFor(std::string("[device_0] Available readers: [") + kReader0 + " " +
                                 kReader1 + "], selecting index 1: " + kReader1 + "\n"));
    EXPECT_TRUE(service->waitFor(std::string("[device_0] Connected to PC/SC reader: ") + kReader1 +
                                 " (index 1)\n"));
    // No reader of that name: false, and the line says so.
    EXPECT_EQ(c->result("AttachReader", R"(["x","Virtual PCD 00 0"])"), "false");
    EXPECT_TRUE(service->waitFor("[device_0] Reader not present: \"Virtual PCD 00 0\"\n"));
    EXPECT_EQ(c->result("GetCardStatus", R"(["nobody"])"), "null");
    // A card taken out shows at once.
    card1.remove();
    EXPECT_EQ(c->result("GetCardStatus", R"(["left"])"),
              cardStatus("", false, false, "", kReader1));
    // Simulated cards are for mock readers only.
    EXPECT_EQ(c->result("SimulateCard", std::string("[\"") + kReader0 + "\",true]"), "false");
}

// Every change reaches every watcher, one frame each, in the order the
// changes happen: cards in and out, and the readers going and coming back
// with the PC/SC service.
TEST_F(Workstation, WatchersSeeEveryChangeInOrder) {
    std::vector<std::unique_ptr<WsClient>> watchers;
    for (int i = 0; i < 100; ++i) {
        watchers.push_back(client());
        ASSERT_EQ(watchers.back()->result("WatchReaders", "[]"), "true");
    }
    ASSERT_TRUE(card0.insert());
    card0.remove();
    ASSERT_TRUE(Pcscd::start());  // a restart of the PC/SC service
    VirtualCard again(Pcscd::cardPort(1));
    ASSERT_TRUE(again.insert());
    const std::vector<std::string> want = {
        event("CardInserted", kReader0, kCardAtr),
        event("CardRemoved", kReader0),
        event("ReaderRemoved", kReader0),
        event("ReaderRemoved", kReader1),
        event("ReaderAdded", kReader0),
        event("ReaderAdded", kReader1),
        event("CardInserted", kReader1, kCardAtr),
    };
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> got;
        while (got.size() < want.size()) {
            auto n = watchers[i]->notification(bound(10s));
            if (!n) break;
            got.push_back(*n);
        }
        EXPECT_EQ(got, want);
    }
    // Off again: a stop answers false, and nothing more comes.
    EXPECT_EQ(watchers[0]->result("WatchReaders", "[false]"), "false");
    again.remove();
    EXPECT_EQ(watchers[1]->notification(bound(5s)).value_or(""), event("CardRemoved", kReader1));
    EXPECT_EQ(watchers[0]->result("GetChipIdentifier", "[]"), "\"\"");
}

// A wait without a time limit, cancelled: it answers false first, then the
// cancel answers true, and the wait's context and thread are given back.
TEST_F(Workstation, AWaitCanBeCancelled) {
    auto c = client();
    ASSERT_EQ(c->result("AttachReader", std::string("[\"r\",\"") + kReader1 + "\"]"), "true");
    EXPECT_EQ(c->result("CancelWait", "[]"), "false");  // nothing to cancel
    std::this_thread::sleep_for(200ms);
    const int threads = threadCount(service->pid());
    c->sendText(rpc("w", "WaitCardInsertion", R"(["r"])"));
    ASSERT_TRUE(service->waitFor("[device_0] Calling GetStatusChange with timeout=-1"));
    EXPECT_EQ(threadCount(service->pid()), threads + 1);
    c->sendText(rpc("c", "CancelWait", "[]"));
    const auto t0 = Clock::now();
    EXPECT_EQ(c->read(bound(2s)).value_or(""),
              R"({"id":"w","method":"","args":null,"result":false})");
    EXPECT_LT(Clock::now() - t0, bound(500ms));
    EXPECT_EQ(c->read(bound(2s)).value_or(""),
              R"({"id":"c","method":"","args":null,"result":true})");
    EXPECT_TRUE(service->waitFor("[device_0] Wait cancelled\n"));
    for (int i = 0; i < 100 && threadCount(service->pid()) != threads; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threadCount(service->pid()), threads);
    EXPECT_EQ(lastError(*c),
              R"j({"code":"","message":"Wait cancelled","method":"WaitCardInsertion"})j");
    // The connection goes on.
    EXPECT_EQ(c->result("IsConnectedToCard", R"(["r"])"), "false");
}

// A transaction of one connection makes another's wait, until the first
// ends it, or here, goes away.
TEST_F(Workstation, TransactionsAcrossConnections) {
    ASSERT_TRUE(card0.insert());
    // One after the other, so that a is device_0 and b device_1.
    std::unique_ptr<WsClient> a, b;
    for (auto* c : {&a, &b}) {
        *c = client();
        ASSERT_EQ((*c)->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ((*c)->result("ConnectToCard", R"(["r"])"), "true");
    }
    EXPECT_EQ(a->result("BeginTransaction", R"(["r"])"), "true");
    EXPECT_EQ(a->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    b->sendText(rpc("t", "BeginTransaction", R"(["r"])"));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(service->waitFor("[device_0] Transaction begun on r\n"));
    EXPECT_EQ(service->err().find("[device_1] Transaction begun"), std::string::npos);
    a.reset();  // the holder leaves: its transaction ends with it
    const auto t0 = Clock::now();
    EXPECT_EQ(b->read(bound(3s)).value_or(""),
              R"({"id":"t","method":"","args":null,"result":true})");
    EXPECT_LT(Clock::now() - t0, bound(1s));
    EXPECT_EQ(b->result("EndTransaction", R"(["r"])"), "true");
    EXPECT_EQ(b->result("EndTransaction", R"(["r"])"), "false");
    EXPECT_EQ(
        lastError(*b),
        R"j({"code":"","message":"No transaction in progress on r","method":"EndTransaction"})j");
}

// vpcd answers the attribute of the card's ATR, and no control code.
TEST_F(Workstation, ControlAndAttributes) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(c->result("GetAttribute", R"(["r",771])"), "\"\"");  // no card connection yet
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(c->result("GetAttribute", R"(["r",771])"), std::string("\"") + kCardAtr + "\"");
    EXPECT_EQ(c->result("Control", R"(["r",1107299656,[]])"), "\"\"");
    EXPECT_EQ(
        lastError(*c),
        R"j({"code":"0x8010001F","message":"Control on reader r failed: Feature not supported. (0x8010001F)","method":"Control"})j");
    EXPECT_EQ(c->result("Control", R"(["r",-1,[]])"), "\"\"");
    EXPECT_EQ(lastError(*c),
              R"j({"code":"","message":"Invalid control code","method":"Control"})j");
}

// After each kind of failure, the reason of the last one.
TEST_F(Workstation, TheReasonOfTheLastFailure) {
    auto c = client();
    EXPECT_EQ(lastError(*c), R"j({"code":"","message":"","method":""})j");
    ASSERT_EQ(c->result("AttachReader", std::string("[\"r\",\"") + kReader0 + "\"]"), "true");
    struct Case {
        const char* method;
        const char* args;
        const char* result;
        std::string error;
    };
    const Case cases[] = {
        {"ConnectToCard", R"(["r"])", "false",
         R"j({"code":"0x8010000C","message":"Failed to connect to card in reader r: No smart card inserted. (0x8010000C)","method":"ConnectToCard"})j"},
        {"SendRawCmd", R"(["x",0,[0]])", "\"\"",
         R"j({"code":"","message":"Reader not found: x","method":"SendRawCmd"})j"},
        {"SendRawCmd", R"(["r",0,[0]])", "\"\"",
         R"j({"code":"","message":"No card connection on reader: r","method":"SendRawCmd"})j"},
        {"WaitCardInsertion", R"(["r",100])", "false",
         R"j({"code":"0x8010000A","message":"Wait timed out after 100 ms","method":"WaitCardInsertion"})j"},
        {"WaitCardRemoval", R"(["x"])", "false",
         R"j({"code":"","message":"Reader not found: x","method":"WaitCardRemoval"})j"},
        {"AttachReader", R"(["y","Nope"])", "false",
         R"j({"code":"","message":"Reader not present: \"Nope\"","method":"AttachReader"})j"},
        {"BeginTransaction", R"(["r"])", "false",
         R"j({"code":"","message":"No card connection on reader: r","method":"BeginTransaction"})j"},
        {"ReconnectToCard", R"(["r"])", "false",
         R"j({"code":"0x8010000C","message":"Failed to connect to card in reader r: No smart card inserted. (0x8010000C)","method":"ReconnectToCard"})j"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.error);
        EXPECT_EQ(c->result(cs.method, cs.args), cs.result);
        EXPECT_EQ(lastError(*c), cs.error);
    }
    // A failing card and an undecodable command, once the card is there.
    ASSERT_TRUE(card0.insert());
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,"xyz"])"), "\"\"");
    EXPECT_EQ(
        lastError(*c),
        R"j({"code":"","message":"Failed to decode as base64 or hex: invalid hex digit 'x' at offset 0","method":"SendRawCmd"})j");
    // A job's failure is the job's.
    auto other = client();
    other->sendText(rpc("j", "EncodeFromQueue", R"(["T1",null])"));
    // The answer and the job's notification, in either order.
    const std::string two =
        other->read(bound(2s)).value_or("") + other->read(bound(2s)).value_or("");
    EXPECT_NE(two.find("\"message\":\"No reader available\""), std::string::npos) << two;
    EXPECT_EQ(lastError(*other),
              R"j({"code":"","message":"No reader available","method":"EncodeFromQueue"})j");
    // Failures stay with their own connection.
    EXPECT_EQ(lastError(*c).find("EncodeFromQueue"), std::string::npos);
}

// Mock readers, with cards a client puts in and takes out.
TEST(MockWorkstation, SimulatedCardsAreListedAndWatched) {
    int port;
    auto service = startMock(port);
    auto a = WsClient::connect(port);
    auto w1 = WsClient::connect(port);
    auto w2 = WsClient::connect(port);
    ASSERT_TRUE(a && w1 && w2);
    const char* mockAtr = "O4+AAYBPDKAAAAMGAwABAAAAAGo=";
    const std::string pcTwin = "Gemalto PC Twin Reader";
    EXPECT_EQ(w1->result("WatchReaders", "[]"), "true");
    EXPECT_EQ(w2->result("WatchReaders", "[true]"), "true");
    EXPECT_EQ(a->result("SimulateCard", "[\"" + pcTwin + "\",true]"), "true");
    EXPECT_EQ(a->result("SimulateCard", "[\"" + pcTwin + "\",true]"),
              "true");  // no change, no event
    EXPECT_EQ(a->result("SimulateCard", "[\"" + pcTwin + "\",false]"), "true");
    EXPECT_EQ(a->result("SimulateCard", R"(["Nope",true])"), "false");
    EXPECT_EQ(a->result("SimulateCard", "[\"" + pcTwin + "\",true]"), "true");
    for (auto* w : {w1.get(), w2.get()}) {
        EXPECT_EQ(w->notification(2s).value_or(""), event("CardInserted", pcTwin, mockAtr));
        EXPECT_EQ(w->notification(2s).value_or(""), event("CardRemoved", pcTwin));
        EXPECT_EQ(w->notification(2s).value_or(""), event("CardInserted", pcTwin, mockAtr));
    }
    EXPECT_EQ(
        a->result("ListReaders", "[]"),
        std::string(
            "[{\"atr\":\"\",\"cardPresent\":false,\"name\":\"ACS ACR122U PICC Interface\"},") +
            "{\"atr\":\"" + mockAtr + "\",\"cardPresent\":true,\"name\":\"" + pcTwin +
            "\"},{\"atr\":\"\",\"cardPresent\":false,\"name\":\"SCR3310 USB Smart Card Reader\"}]");
    EXPECT_EQ(a->result("AttachReader", "[\"p\",\"" + pcTwin + "\"]"), "true");
    EXPECT_EQ(a->result("ConnectToCard", R"(["p"])"), "true");
    EXPECT_EQ(a->result("GetCardStatus", R"(["p"])"),
              cardStatus(mockAtr, true, true, "T=1", pcTwin));
    EXPECT_EQ(a->result("Control", R"(["p",1107299656,"00"])"), "\"kAA=\"");
    EXPECT_EQ(a->result("GetAttribute", R"(["p",65792])"),
              "\"Q29ydmFuZSBtb2Nr\"");  // "Corvane mock"
    EXPECT_EQ(a->result("BeginTransaction", R"(["p"])"), "true");
    EXPECT_EQ(a->result("EndTransaction", R"(["p"])"), "true");
    EXPECT_EQ(a->result("AttachReader", R"(["q","Nope"])"), "false");
    EXPECT_EQ(a->result("GetLastError", "[]"),
              R"j({"code":"","message":"Reader not present: \"Nope\"","method":"AttachReader"})j");
    EXPECT_EQ(a->result("CancelWait", "[]"), "false");
}

}  // namespace
}  // namespace corvane::test
