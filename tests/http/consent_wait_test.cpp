// The question to the user about a page's origin, on a service in the test's
// own process with limits of milliseconds: no answer is a denial, a denial
// holds, and the connections that wait hold no I/O thread.
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/service.h"
#include "notifications.h"
#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kSite = "https://cards.example.com";

int handshake(int port, const std::string& origin) {
    return parseReply(rawExchange(port, upgradeRequest({{"Origin", origin}}), 10s, true)).status;
}

struct ConsentWait : ::testing::Test {
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(home.start(why)) << why;
        dir = home.dir;
        bus = home.bus.get();
        desktop = home.notifications.get();
    }
    void start(const Limits& l) {
        Settings s;
        s.mode = Mode::Mock;
        s.limits = l;
        s.originStore = dir + "/config/corvane/origins";
        s.sessionBus = bus->address();
        // One I/O thread: a connection that waited on it would hold every other.
        service = std::make_unique<app::Service>(std::move(s), 1);
        std::string err;
        ASSERT_TRUE(service->listen("127.0.0.1", "0", err)) << err;
        service->start();
        port = service->port();
    }
    void TearDown() override { service.reset(); }
    std::string dir;
    PrivateDesktop home;
    PrivateBus* bus = nullptr;
    FakeNotifications* desktop = nullptr;
    std::unique_ptr<app::Service> service;
    int port = 0;
};

TEST_F(ConsentWait, NoAnswerIsADenialThatHolds) {
    Limits l;
    l.consentAnswer = milliseconds(bound(300ms));
    l.consentHold = milliseconds(bound(800ms));
    start(l);
    const auto asked = Clock::now();
    auto page = std::async(std::launch::async, [this] { return handshake(port, kSite); });
    ASSERT_TRUE(desktop->waitForPrompts(1));
    // Meanwhile the I/O thread serves others.
    const auto before = Clock::now();
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
    EXPECT_LT(Clock::now() - before, 200ms);
    EXPECT_EQ(page.get(), 403);
    const auto waited = Clock::now() - asked;
    EXPECT_GE(waited, l.consentAnswer);
    EXPECT_LT(waited, l.consentAnswer + bound(1s));
    // The question is taken off the desktop.
    ASSERT_EQ(desktop->closedByClient().size(), 1u);
    EXPECT_EQ(desktop->closedByClient()[0], desktop->prompts()[0].id);

    // Within the hold: refused at once, not asked.
    const auto again = Clock::now();
    EXPECT_EQ(handshake(port, kSite), 403);
    EXPECT_LT(Clock::now() - again, 200ms);
    EXPECT_EQ(desktop->prompts().size(), 1u);

    // Past it: asked again.
    std::this_thread::sleep_for(l.consentHold);
    desktop->answerWith("session");
    EXPECT_EQ(handshake(port, kSite), 101);
    EXPECT_EQ(desktop->prompts().size(), 2u);
}

TEST_F(ConsentWait, ADismissedQuestionDenies) {
    Limits l;
    l.consentHold = milliseconds(60'000);
    start(l);
    auto page = std::async(std::launch::async, [this] { return handshake(port, kSite); });
    ASSERT_TRUE(desktop->waitForPrompts(1));
    desktop->answerOpen("");
    EXPECT_EQ(page.get(), 403);
    EXPECT_EQ(handshake(port, kSite), 403);
    EXPECT_EQ(desktop->prompts().size(), 1u);
}

TEST_F(ConsentWait, AFewConnectionsOfAnOriginWait) {
    Limits l;
    l.consentWaiters = 2;
    start(l);
    std::vector<std::future<int>> pages;
    for (int i = 0; i < 2; ++i)
        pages.push_back(std::async(std::launch::async, [this] { return handshake(port, kSite); }));
    ASSERT_TRUE(desktop->waitForPrompts(1));
    std::this_thread::sleep_for(200ms);
    // One more than may wait is refused at once.
    EXPECT_EQ(handshake(port, kSite), 403);
    desktop->answerOpen("session");
    for (auto& p : pages) EXPECT_EQ(p.get(), 101);
    EXPECT_EQ(desktop->prompts().size(), 1u);
}

// A site that makes up names under it has one question at a time, and after
// one it leaves unanswered none for the hold: another site is asked
// meanwhile, and the desktop does not fill with its questions.
TEST_F(ConsentWait, OneSiteCannotStarveAnother) {
    Limits l;
    l.consentAnswer = milliseconds(bound(600ms));
    l.consentHold = milliseconds(60'000);
    start(l);
    auto first = std::async(std::launch::async,
                            [this] { return handshake(port, "https://a.evil.example"); });
    ASSERT_TRUE(desktop->waitForPrompts(1));
    // The site's other names are refused at once while its question is open.
    for (const char* other : {"https://b.evil.example", "https://evil.example:8443"}) {
        const auto at = Clock::now();
        EXPECT_EQ(handshake(port, other), 403) << other;
        EXPECT_LT(Clock::now() - at, 300ms) << other;
    }
    // Another site is asked all the same.
    desktop->answerWith("session");
    EXPECT_EQ(handshake(port, "https://bank.example"), 101);
    EXPECT_EQ(desktop->prompts().size(), 2u);
    // Unanswered: the whole site is held, its notification taken back.
    EXPECT_EQ(first.get(), 403);
    for (const char* other : {"https://c.evil.example", "https://a.evil.example"})
        EXPECT_EQ(handshake(port, other), 403) << other;
    EXPECT_EQ(desktop->prompts().size(), 2u);
    ASSERT_EQ(desktop->closedByClient().size(), 1u);
    EXPECT_EQ(desktop->closedByClient()[0], desktop->prompts()[0].id);
}

// Hosts no browser sends are never put before the user.
TEST_F(ConsentWait, HostsNoBrowserSendsAreNotAsked) {
    Limits l;
    l.consentAnswer = milliseconds(bound(300ms));
    start(l);
    for (const std::string& origin :
         {std::string("https://a..b"), std::string("https://-"), std::string("https://0x7f000001"),
          std::string("https://1.2.3"), "https://" + std::string(9000, 'a'),
          std::string("https://Cards.example.com"), std::string("https://cards.example.com:443")}) {
        SCOPED_TRACE(origin.substr(0, 40));
        EXPECT_EQ(handshake(port, origin), 403);
    }
    EXPECT_TRUE(desktop->prompts().empty());
}

}  // namespace
}  // namespace corvane::test
