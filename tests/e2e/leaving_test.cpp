// What a client leaves behind when it goes, and what it can hold from the
// workstation's other programs while it stays: against the real pcscd with
// the vpcd driver and our virtual card.
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "pcsc/pcsc.h"
#include "process.h"
#include "procfs.h"
#include "real_service.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Leaving : RealServiceTest {
    // Threads and sockets of the service with no client, to come back to.
    void settle() {
        // The first client starts what the service keeps for all of them.
        client()->result("ListReaders", "[]");
        std::this_thread::sleep_for(300ms);
        threads = threadCount(service->pid());
        sockets = openDescriptors(service->pid(), "socket:");
    }
    // Whether the service is back to no client and what it held then, within timeout.
    bool backWithin(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            const bool back =
                threadCount(service->pid()) == threads &&
                openDescriptors(service->pid(), "socket:") == sockets &&
                infoHolding(port, "\"clientCount\":0", 0ms).find("\"clientCount\":0") !=
                    std::string::npos;
            if (back) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    int threads = 0;
    std::size_t sockets = 0;
};

// A client that goes with a FIN, or with an RST.
void leave(RawWsClient& c, bool reset) {
    auto& s = c.socket();
    if (reset) {
        linger l{1, 0};
        setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    boost::system::error_code ec;
    s.close(ec);
}

// Another program of the workstation: its own context and card handle.
struct OtherProgram {
    pcsc::Context ctx;
    pcsc::Card card;
    bool open(const char* reader) {
        return pcsc::Context::establish(ctx).ok() && ctx.connect(reader, card).ok();
    }
};

// A wait without a time limit, with requests queued behind it until the
// session stops reading, then the client goes: everything it held goes within
// a second, however many requests wait and however it went.
TEST_F(Leaving, ASessionThatStoppedReadingEndsWhenItsClientGoes) {
    ASSERT_TRUE(card0.insert());
    settle();
    for (int behind : {3, 4, 8}) {
        for (bool reset : {false, true}) {
            SCOPED_TRACE(std::to_string(behind) + (reset ? " requests, RST" : " requests, FIN"));
            RawWsClient c(port);
            c.frame(0x81, rpc("a", "AttachReader", std::string(R"(["r",")") + kReader0 + "\"]"));
            ASSERT_TRUE(c.next());
            c.frame(0x81, rpc("w", "WaitCardRemoval", R"(["r"])"));
            for (int i = 0; i < behind; ++i) c.frame(0x81, rpc("e", "GetLastError", "[]"));
            std::this_thread::sleep_for(100ms);
            leave(c, reset);
            EXPECT_TRUE(backWithin(bound(1s)))
                << threadCount(service->pid()) << " threads, " << threads << " before\n"
                << descriptorList(service->pid());
        }
    }
}

// Two aliases of one connection on one reader: the second transaction, or a
// new card connection there, would wait for the first, which only this
// connection can end. Both are refused at once, and what the connection held
// is free for other programs once it goes.
TEST_F(Leaving, AConnectionCannotLockItselfOut) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    for (const char* alias : {"a", "b", "c"})
        ASSERT_EQ(
            c->result("AttachReader", std::string("[\"") + alias + "\",\"" + kReader0 + "\"]"),
            "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["a"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["b"])"), "true");
    ASSERT_EQ(c->result("BeginTransaction", R"(["a"])"), "true");
    const auto t0 = Clock::now();
    EXPECT_EQ(c->result("BeginTransaction", R"(["b"])", 2s), "false");
    EXPECT_EQ(
        c->result("GetLastError", "[]"),
        R"({"code":"","message":"Reader of b is in a transaction through a on this connection: end that one first","method":"BeginTransaction"})");
    EXPECT_EQ(c->result("ConnectToCard", R"(["c"])", 2s), "false");
    EXPECT_LT(Clock::now() - t0, bound(500ms));
    c.reset();

    OtherProgram other;
    const auto gone = Clock::now();
    ASSERT_TRUE(other.open(kReader0));
    EXPECT_TRUE(other.card.beginTransaction().ok());
    EXPECT_LT(Clock::now() - gone, bound(1s));
    other.card.endTransaction();
}

// Connections whose card calls wait behind another program's transaction,
// then go: within a second they are no longer counted as clients and their
// places in the context budget are free for new ones; their threads end once
// the calls return.
TEST_F(Leaving, CallsStuckBehindATransactionAreGivenUpWhenTheirClientsGo) {
    ASSERT_TRUE(card0.insert());
    settle();
    OtherProgram holder;
    ASSERT_TRUE(holder.open(kReader0));
    ASSERT_TRUE(holder.card.beginTransaction().ok());

    // More than the 32 card handles a reader may have: those past it are
    // refused at once instead of waiting too.
    std::vector<std::unique_ptr<RawWsClient>> stuck;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<RawWsClient>(port);
        c->frame(0x81, rpc("a", "ConnectToReader", R"(["r"])"));
        ASSERT_TRUE(c->next()) << i;
        c->frame(0x81, rpc("c", "ConnectToCard", R"(["r"])"));
        stuck.push_back(std::move(c));
    }
    EXPECT_TRUE(service->waitForCount(
        "Too many card connections on the reader of r: 32 are open already", 8, 2s));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < stuck.size(); ++i) leave(*stuck[i], i % 2 == 1);
    const auto gone = Clock::now();
    EXPECT_NE(infoHolding(port, "\"clientCount\":0", bound(1s)).find("\"clientCount\":0"),
              std::string::npos);
    EXPECT_LT(Clock::now() - gone, bound(1s));
    EXPECT_TRUE(service->waitForCount(
        "Client gone during a card call; its PC/SC context is written off until the call returns",
        32, 1s));
    // A new client gets a thread and a context of its own at once.
    {
        auto c = client();
        EXPECT_EQ(c->result("AttachReader", std::string(R"(["x",")") + kReader1 + "\"]"), "true");
    }
    EXPECT_TRUE(holder.card.endTransaction().ok());
    EXPECT_TRUE(backWithin(bound(3s)))
        << threadCount(service->pid()) << " threads, " << threads << " before";
}

// Another program waits for a transaction the service's client holds: no
// longer than the idle limit once the client stops using it, and the card
// is reset, so that nothing the client unlocked stays unlocked.
TEST_F(Leaving, AnIdleTransactionEndsWithTheCardReset) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    ASSERT_EQ(c->result("BeginTransaction", R"(["r"])"), "true");
    const auto begun = Clock::now();
    OtherProgram other;
    ASSERT_TRUE(other.open(kReader0));
    EXPECT_TRUE(other.card.beginTransaction().ok());
    const auto waited = Clock::now() - begun;
    EXPECT_GT(waited, 4s);
    EXPECT_LT(waited, bound(7s));
    other.card.endTransaction();
    EXPECT_TRUE(service->waitFor(
        "] Transaction on r ended after 5000 ms without an exchange; the card was reset\n"));
    // The card was reset: the client's handle says so.
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"\"");
    EXPECT_EQ(c->result("EndTransaction", R"(["r"])"), "false");
    EXPECT_EQ(
        c->result("GetLastError", "[]"),
        R"({"code":"","message":"Transaction on r ended after 5000 ms without an exchange; the card was reset","method":"EndTransaction"})");
}

// A reader's driver sees the feature query and what the service was started
// to allow; every other code is refused before it.
TEST_F(Leaving, ControlCodesAreGated) {
    ASSERT_TRUE(card0.insert());
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        if (allowed) start({"-allow-control", "0x42000001"});
        auto c = client();
        ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
        EXPECT_EQ(c->result("Control", R"(["r",1107299656,[]])"), "\"\"");
        EXPECT_NE(c->result("GetLastError", "[]").find("Control on reader r failed"),
                  std::string::npos);
        EXPECT_EQ(c->result("Control", R"(["r",1107296257,[1]])"), "\"\"");
        const std::string why = c->result("GetLastError", "[]");
        EXPECT_EQ(why.find("is not allowed") == std::string::npos, allowed) << why;
    }
}

// Clients that come and go as fast as they can, each on a thread of its
// own: the watch on their sockets never reaches a session whose thread has
// ended (it did, now and then, and the service fell over).
TEST_F(Leaving, ClientsThatComeAndGoAtOnce) {
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        auto c = WsClient::connect(port);
        ASSERT_TRUE(c) << service->waitExit(1s).value_or(-1);
        if (i == 0) {
            ASSERT_EQ(c->result("ConnectToReader", R"(["w"])"), "true");
        }
        c->close(1000);
    }
    EXPECT_NE(infoHolding(port, "\"status\":\"ok\"", 1s).find("\"status\":\"ok\""),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::test
