// Faults of the PC/SC service and of cards: the service keeps running, every
// call answers its failure value, and everything works again afterwards.
#include <thread>

#include <gtest/gtest.h>

#include "environment.h"
#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PcscFaults, ServiceStoppedAndBack) {
    REQUIRE_PCSCD();
    VirtualCard card(Pcscd::cardPort(0));
    ASSERT_TRUE(card.insert());
    int port;
    auto service = startReal(port);
    // One after the other, so that a is device_0 and w device_1: admissions
    // on different threads may finish in either order.
    auto a = WsClient::connect(port);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(a->result("ConnectToCard", R"(["r"])"), "true");
    auto w = WsClient::connect(port);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->result("ConnectToReader", R"(["r"])"), "true");
    card.setDelay(1500ms);
    // A wait and a transmit are in flight when the PC/SC service goes.
    w->sendText(rpc("wait", "WaitCardRemoval", R"(["r"])"));
    a->sendText(rpc("apdu", "SendRawCmd", R"(["r",0,[0,164,4,0]])"));
    std::this_thread::sleep_for(300ms);
    Pcscd::stop();
    card.remove(false);
    EXPECT_EQ(w->read(5s).value_or(""), R"({"id":"wait","method":"","args":null,"result":false})");
    EXPECT_EQ(a->read(5s).value_or(""), R"({"id":"apdu","method":"","args":null,"result":""})");
    EXPECT_TRUE(service->waitFor("[device_1] Error waiting for card removal: "));
    EXPECT_TRUE(service->waitFor("[device_0] Failed to transmit APDU: "));
    // While it is gone, calls answer their failure values.
    EXPECT_EQ(a->result("ConnectToReader", R"(["r2"])"), "false");
    EXPECT_EQ(a->result("ConnectToCard", R"(["r"])"), "false");
    EXPECT_EQ(a->result("WaitCardInsertion", R"(["r",100])"), "false");
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);

    // Back again: existing connections and new ones work without a restart.
    // The old card ports may still be in TIME_WAIT, so the card goes to the
    // new ones; the readers keep their names.
    ASSERT_TRUE(Pcscd::start());
    VirtualCard back(Pcscd::cardPort(0));
    ASSERT_TRUE(back.insert());
    EXPECT_EQ(a->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(a->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(a->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    // An entry attached before the restart gets a new card handle too.
    EXPECT_EQ(w->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(w->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->result("ConnectToReader", R"(["n"])"), "true");
    EXPECT_EQ(c->result("ConnectToCard", R"(["n"])"), "true");
    EXPECT_EQ(c->result("SendRawCmd", R"(["n",0,"00A4040000"])"), "\"kAA=\"");
    EXPECT_FALSE(service->waitExit(0ms));
}

// pcscd restarts while a connection holds a card connection and makes no call
// meanwhile: the connection's own PC/SC context, which pcscd no longer knows,
// is established anew on its thread, and its card calls work again at once;
// so does a context of the SCard methods established anew there.
TEST(PcscFaults, AnExistingConnectionWorksAgainAfterARestart) {
    REQUIRE_PCSCD();
    VirtualCard card(Pcscd::cardPort(0));
    ASSERT_TRUE(card.insert());
    int port;
    auto service = startReal(port);
    auto own = WsClient::connect(port);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(own->result("ConnectToCard", R"(["r"])"), "true");
    ASSERT_EQ(own->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    ASSERT_NE(own->result("SCardEstablishContext", "[]").find("\"context\":1"), std::string::npos);
    card.remove(false);
    Pcscd::stop();
    ASSERT_TRUE(Pcscd::start());
    VirtualCard back(Pcscd::cardPort(0));
    ASSERT_TRUE(back.insert());
    EXPECT_EQ(own->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(own->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
    // The page's context went with pcscd; a new one works.
    EXPECT_EQ(own->result("SCardReleaseContext", "[1]"), R"({"ok":true})");
    EXPECT_NE(own->result("SCardEstablishContext", "[]").find("\"context\":2"), std::string::npos);
    EXPECT_EQ(own->result("SCardListReaders", "[2]"),
              R"({"ok":true,"readers":["Virtual PCD 00 00","Virtual PCD 00 01"]})");
}

TEST(PcscFaults, CardRemovedDuringATransmitTouchesNoOtherClient) {
    REQUIRE_PCSCD();
    VirtualCard slow(Pcscd::cardPort(0)), other(Pcscd::cardPort(1));
    ASSERT_TRUE(slow.insert());
    ASSERT_TRUE(other.insert());
    int port0, port1;
    auto s0 = startReal(port0);
    auto s1 = startReal(port1, {"-reader-index", "1"});
    auto a = WsClient::connect(port0);  // device_0, admitted before b begins
    ASSERT_TRUE(a);
    ASSERT_EQ(a->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(a->result("ConnectToCard", R"(["r"])"), "true");
    auto b = WsClient::connect(port0);
    auto o = WsClient::connect(port1);
    ASSERT_TRUE(b && o);
    ASSERT_EQ(o->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(o->result("ConnectToCard", R"(["r"])"), "true");
    slow.setDelay(1000ms);
    a->sendText(rpc("apdu", "SendRawCmd", R"(["r",0,[0,164,4,0]])"));
    std::this_thread::sleep_for(200ms);
    slow.remove(false);
    // Meanwhile the other clients carry on.
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(o->result("SendRawCmd", R"(["r",0,[0,176,0,0,2]])"), "\"kAA=\"");
    EXPECT_EQ(b->result("ConnectToReader", R"(["x"])"), "true");
    EXPECT_EQ(b->result("GetDeviceName", R"(["x"])"), std::string("\"") + kReader0 + "\"");
    EXPECT_LT(Clock::now() - t0, bound(500ms));
    EXPECT_EQ(a->read(5s).value_or(""), R"({"id":"apdu","method":"","args":null,"result":""})");
    // The driver reports the lost card as a failure or as an empty answer.
    std::string err;
    for (int i = 0; i < 40; ++i) {
        err = s0->err();
        if (err.find("APDU: 00A40400") != std::string::npos ||
            err.find("Failed to transmit") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(err.find("[device_0] Failed to transmit APDU: ") != std::string::npos ||
                err.find("[device_0] SendRawCmd on reader: r, APDU: 00A40400, Response: \n") !=
                    std::string::npos)
        << err;
    EXPECT_EQ(a->result("IsConnectedToCard", R"(["r"])"),
              "true");  // a transmit error closes nothing
    std::this_thread::sleep_for(600ms);
}

}  // namespace
}  // namespace corvane::test
