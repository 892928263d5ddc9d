// Pages of origins that nothing on the command line admits: the user's origin
// store, the question asked through the desktop's notification service (here
// a fake one on a session bus of the test's own) and corvane origins.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notifications.h"
#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

const std::string kSite = "https://cards.example.com";

// Runs the binary with args and env to its end.
Ran runBinary(const std::vector<std::string>& args, const Process::Env& env) {
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(argv, env);
}

// The status of a handshake from origin, read within timeout (0: no reply).
int handshake(int port, const std::string& origin, std::chrono::milliseconds timeout = 5s) {
    return parseReply(rawExchange(port, upgradeRequest({{"Origin", origin}}), timeout, true))
        .status;
}

// The status of handshakes from origin, tried until one is admitted (101) or
// the time is up: a change of the store is seen a moment after it is written.
int admittedWithin(int port, const std::string& origin, std::chrono::milliseconds limit) {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + limit;
         status != 101 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
        status = handshake(port, origin);
    return status;
}

struct Consent : ::testing::Test {
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(home.start(why)) << why;
        dir = home.dir;
        bus = home.bus.get();
        desktop = home.notifications.get();
    }
    void TearDown() override { service.reset(); }
    Process::Env env() const {
        return {{"XDG_CONFIG_HOME", dir + "/config"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
    }
    std::string store() const { return dir + "/config/corvane/origins"; }
    void startService(std::vector<std::string> extra = {}) {
        service.reset();
        service = startMock(port, std::move(extra), env());
    }
    Ran origins(const std::vector<std::string>& args) {
        std::vector<std::string> all{"origins"};
        all.insert(all.end(), args.begin(), args.end());
        return runBinary(all, env());
    }
    std::string dir;
    PrivateDesktop home;
    PrivateBus* bus = nullptr;
    FakeNotifications* desktop = nullptr;
    std::unique_ptr<Process> service;
    int port = 0;
};

TEST_F(Consent, TheQuestionNamesTheOriginInTheServicesWords) {
    desktop->answerWith("session");
    startService();
    // Nothing of the request but its origin reaches the question.
    const std::string reply = rawExchange(
        port, upgradeRequest({{"Origin", kSite}, {"User-Agent", "Allow me <b>now</b>"}}), 5s, true);
    EXPECT_EQ(parseReply(reply).status, 101);
    const auto prompts = desktop->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].appName, "Corvane");
    EXPECT_EQ(prompts[0].summary, "Allow a web page to use your smart cards?");
    EXPECT_EQ(prompts[0].body,
              "The site https://cards.example.com asks to use the smart-card readers of this "
              "computer through Corvane. It could then send any command to a card you insert. "
              "Allow it only if you trust that site.");
    EXPECT_EQ(prompts[0].actions,
              (std::vector<std::string>{"session", "Allow for this session", "always",
                                        "Always allow", "deny", "Deny"}));
    EXPECT_EQ(prompts[0].expireMs, 60000);
}

// "Allow for this session" lasts as long as the process; "Always allow" is
// stored and outlives it. Neither asks twice.
TEST_F(Consent, AllowedForTheSessionOrAlways) {
    struct Case {
        const char* action;
        const char* line;
        bool stored;
    };
    const Case cases[] = {
        {"session", "Origin \"https://cards.example.com\": allowed by the user for this session",
         false},
        {"always", "Origin \"https://cards.example.com\": allowed by the user always (stored in ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        std::filesystem::remove_all(dir + "/config");
        const std::size_t before = desktop->prompts().size();
        desktop->answerWith(c.action);
        startService();
        EXPECT_EQ(handshake(port, kSite), 101);
        EXPECT_TRUE(service->waitFor(c.line, 2s));
        EXPECT_EQ(handshake(port, kSite), 101);
        EXPECT_EQ(desktop->prompts().size(), before + 1);
        EXPECT_EQ(fileText(store()).find("allowed https://cards.example.com ") != std::string::npos,
                  c.stored);
        // What the user allowed is not told to whoever reads /info.
        EXPECT_EQ(httpRequest(port, "GET", "/info").body.find("example"), std::string::npos);

        desktop->answerWith("deny");
        startService();
        EXPECT_EQ(handshake(port, kSite), c.stored ? 101 : 403);
        EXPECT_EQ(desktop->prompts().size(), before + (c.stored ? 1 : 2));
    }
}

TEST_F(Consent, ADeniedOriginIsNotAskedAgainWithinTheHold) {
    desktop->answerWith("deny");
    startService();
    EXPECT_EQ(handshake(port, kSite), 403);
    EXPECT_TRUE(service->waitFor(
        "Origin \"https://cards.example.com\": denied by the user, not asked again for 600 s", 2s));
    EXPECT_TRUE(
        service->waitFor("Failed to upgrade connection: websocket: request origin not "
                         "allowed: \"https://cards.example.com\" (denied by the user)",
                         2s));
    EXPECT_EQ(handshake(port, kSite), 403);
    EXPECT_TRUE(service->waitFor("(denied lately: not asked again for 6", 2s));
    EXPECT_EQ(desktop->prompts().size(), 1u);
    // Nor is another origin of its site; another site is asked all the same.
    EXPECT_EQ(handshake(port, "https://other.example.com"), 403);
    EXPECT_EQ(desktop->prompts().size(), 1u);
    EXPECT_EQ(handshake(port, "https://other.example.org"), 403);
    EXPECT_EQ(desktop->prompts().size(), 2u);
}

TEST_F(Consent, PagesOfOneOriginWaitForOneAnswer) {
    startService();
    std::vector<std::future<int>> pages;
    for (int i = 0; i < 3; ++i)
        pages.push_back(std::async(std::launch::async, [this] { return handshake(port, kSite); }));
    ASSERT_TRUE(desktop->waitForPrompts(1));
    // Every page has asked by now; still one question.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(desktop->prompts().size(), 1u);
    desktop->answerOpen("session");
    for (auto& p : pages) EXPECT_EQ(p.get(), 101);
    EXPECT_EQ(desktop->prompts().size(), 1u);
}

// However many origins a page makes up, the desktop sees a few questions at
// once; the others are refused at once without one.
TEST_F(Consent, AFloodOfOriginsAsksAFewAtOnce) {
    startService();
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [this, i] {
            return handshake(port, "https://site" + std::to_string(i) + ".example", 30s);
        }));
    ASSERT_TRUE(desktop->waitForPrompts(3));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 3; i < 8; ++i)
        EXPECT_EQ(handshake(port, "https://site" + std::to_string(i) + ".example"), 403);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(service->waitFor(
        "request origin not allowed: \"https://site7.example\" (3 questions to the user are "
        "open: not asked)",
        2s));
    EXPECT_EQ(desktop->prompts().size(), 3u);
    // The questions open are answered in their turn.
    desktop->answerOpen("deny");
    for (auto& w : waiting) EXPECT_EQ(w.get(), 403);
}

// Revoking closes the origin's connections at once, whether it was stored or
// allowed for the session, and its next page is asked again.
TEST_F(Consent, RevokeClosesTheConnectionsAndAsksAgain) {
    for (const char* action : {"session", "always"}) {
        SCOPED_TRACE(action);
        desktop->answerWith(action);
        startService();
        const std::size_t before = desktop->prompts().size();
        auto page = WsClient::connect(port, {{"Origin", kSite}});
        ASSERT_TRUE(page);
        EXPECT_NE(page->result("ListReaders", "[]"), "<none>");
        const Ran r = origins({"revoke", "HTTPS://Cards.Example.com"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(page->read(3s));
        EXPECT_EQ(page->closeReason().code, 1008);
        EXPECT_EQ(page->closeReason().reason, "revoked in the origin store");
        EXPECT_TRUE(service->waitFor(
            "Origin \"https://cards.example.com\": revoked in the origin store: 1 connection "
            "closed",
            2s));
        desktop->answerWith("deny");
        EXPECT_EQ(handshake(port, kSite), 403);
        EXPECT_EQ(desktop->prompts().size(), before + 2);
        std::filesystem::remove_all(dir + "/config");
    }
}

TEST_F(Consent, AllowedFromTheCommandLineWhileRunning) {
    desktop->answerWith("deny");
    startService();
    EXPECT_EQ(handshake(port, kSite), 403);
    ASSERT_EQ(origins({"allow", kSite}).status, 0);
    // The running service sees the store change: admitted without a question,
    // the hold of the denial notwithstanding.
    EXPECT_EQ(admittedWithin(port, kSite, 2s), 101);
    EXPECT_EQ(desktop->prompts().size(), 1u);
}

// The store's folder removed (or its parent) and made again by the next
// allow: the running service watches it again and sees the allowance and a
// revocation after it.
TEST_F(Consent, TheStoreIsSeenAgainAfterItsFolderIsMadeAnew) {
    for (const char* removed : {"/config/corvane", "/config"}) {
        SCOPED_TRACE(removed);
        desktop->answerWith("deny");
        startService();
        const std::size_t before = desktop->prompts().size();
        std::filesystem::remove_all(dir + removed);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(origins({"allow", kSite}).status, 0);
        EXPECT_EQ(admittedWithin(port, kSite, 2s), 101);
        EXPECT_EQ(desktop->prompts().size(), before);
        auto page = WsClient::connect(port, {{"Origin", kSite}});
        ASSERT_TRUE(page);
        ASSERT_EQ(origins({"revoke", kSite}).status, 0);
        EXPECT_FALSE(page->read(3s));
        EXPECT_EQ(page->closeReason().code, 1008);
        std::filesystem::remove_all(dir + "/config");
    }
}

// A page waiting for the user's answer keeps an ephemeral service from its
// idle exit.
TEST_F(Consent, AnEphemeralServiceWaitsForTheAnswer) {
    startService({"-ephemeral", "-idle-timeout", "300ms"});
    auto page = std::async(std::launch::async, [this] { return handshake(port, kSite, 10s); });
    ASSERT_TRUE(desktop->waitForPrompts(1));
    std::this_thread::sleep_for(900ms);
    EXPECT_FALSE(service->waitExit(0ms));
    desktop->answerOpen("session");
    EXPECT_EQ(page.get(), 101);
}

// Origins that anyone on the way could forge, and pages without a site, are
// refused as they always were, with no question.
TEST_F(Consent, OriginsNeverAskedAbout) {
    desktop->answerWith("always");
    startService();
    for (const char* origin : {"http://example.com", "null", "file://", "chrome-extension://abc",
                               "https://cards.example.com/path"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(handshake(port, origin), 403);
        EXPECT_TRUE(
            service->waitFor(std::string("request origin not allowed: \"") + origin + "\"\n", 2s));
    }
    EXPECT_EQ(handshake(port, "https://localhost:8443"), 101);
    EXPECT_TRUE(desktop->prompts().empty());
}

TEST_F(Consent, WithoutASessionBusTheLogSaysHowToAllow) {
    service = startMock(port, {},
                        {{"XDG_CONFIG_HOME", dir + "/config"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/none"}});
    EXPECT_EQ(handshake(port, kSite), 403);
    EXPECT_TRUE(
        service->waitFor("Failed to upgrade connection: websocket: request origin not allowed: "
                         "\"https://cards.example.com\" (no session bus (",
                         2s));
    EXPECT_TRUE(service->waitFor(
        "); to allow it: corvane origins allow https://cards.example.com, or -allowed-origins "
        "https://cards.example.com)",
        2s));
    // A bus without a notification service is no better.
    startService();
    home.notifications.reset();
    desktop = nullptr;
    EXPECT_EQ(handshake(port, kSite), 403);
    EXPECT_TRUE(service->waitFor("(no notification service (", 2s));
}

// corvane origins on a store in a folder of the test's own.
struct OriginsCommand : ::testing::Test {
    void SetUp() override {
        char name[] = "/tmp/corvane-origins-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    Ran run(std::vector<std::string> args) {
        args.insert(args.begin(), "origins");
        return runBinary(args, {{"XDG_CONFIG_HOME", dir}});
    }
    std::string dir;
};

// What no browser sends is not stored: plain http but on loopback (which
// anyone on the way could forge), and hosts that are no name or address in
// the form a browser writes it.
TEST_F(OriginsCommand, StoresOnlyOriginsABrowserSends) {
    struct Case {
        std::string origin;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"http://intranet.example", 2, "plain http"},
        {"http://192.0.2.7:8080", 2, "plain http"},
        {"https://a..b", 2, "not a host a browser sends"},
        {"https://-", 2, "not a host a browser sends"},
        {"https://-a.example", 2, "not a host a browser sends"},
        {"https://0x7f000001", 2, "not a host a browser sends"},
        {"https://1.2.3", 2, "not a host a browser sends"},
        {"https://010.0.0.1", 2, "not a host a browser sends"},
        {"https://[0:0::1]", 2, "not a host a browser sends"},
        {"https://" + std::string(9000, 'a') + ".example", 2, "not a host a browser sends"},
        {"https://" + std::string(64, 'a') + ".example", 2, "not a host a browser sends"},
        {"http://localhost:8080", 0, "Allowed http://localhost:8080"},
        {"http://127.0.0.1", 0, "Allowed http://127.0.0.1"},
        {"https://192.0.2.7:8443", 0, "Allowed https://192.0.2.7:8443"},
        {"https://[2001:db8::1]", 0, "Allowed https://[2001:db8::1]"},
        {"https://xn--bcher-kva.example.", 0, "Allowed https://xn--bcher-kva.example."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin.substr(0, 40));
        const Ran r = run({"allow", c.origin});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.says), std::string::npos) << r.err << r.out;
    }
    const std::string listed = run({"list"}).out;
    EXPECT_EQ(listed.find("intranet"), std::string::npos);
    EXPECT_EQ(listed.find("aaaa"), std::string::npos);
    // A revocation takes back whatever is stored, in any form.
    EXPECT_EQ(run({"revoke", "http://intranet.example"}).status, 0);
}

// The store's text is the user's to edit: what cannot be shown as it is
// (controls, reordering marks) is listed escaped, and an empty store says
// which file was read.
TEST_F(OriginsCommand, ListsWhatTheStoreHoldsEscaped) {
    const Ran empty = run({"list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_NE(empty.err.find("no origin is stored in " + dir + "/corvane/origins"),
              std::string::npos)
        << empty.err;
    std::filesystem::create_directories(dir + "/corvane");
    {
        std::ofstream f(dir + "/corvane/origins");
        f << "allowed https://a\x1b"
             "[2J.example 2025-06-01T10:00:00Z\n";
        f << std::string("allowed https://b") + '\0' + ".example 2025-06-01T10:00:00Z\n";
        f << "allowed https://c\xE2\x80\xAE"
             "elpmaxe.example 2025-06-01T10:00:00Z\n";
    }
    ::chmod((dir + "/corvane/origins").c_str(), 0600);
    const Ran listed = run({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "allowed https://a\\x1b[2J.example 2025-06-01T10:00:00Z\n"
              "allowed https://b\\x00.example 2025-06-01T10:00:00Z\n"
              "allowed https://c\\u202eelpmaxe.example 2025-06-01T10:00:00Z\n");
}

TEST_F(OriginsCommand, EditsAndListsTheStore) {
    EXPECT_EQ(run({"list"}).out, "");
    // Kept as admission compares it: lower case, no default port, no slash.
    EXPECT_EQ(run({"allow", "HTTPS://Cards.Example.COM:443/"}).status, 0);
    EXPECT_EQ(run({"allow", "https://other.example:8443"}).status, 0);
    EXPECT_EQ(run({"revoke", "https://other.example:08443"}).status, 0);
    EXPECT_EQ(run({"allow", "http://[::1]:80"}).status, 0);
    const Ran listed = run({"list"});
    EXPECT_EQ(listed.status, 0);
    const std::regex lines(
        "allowed https://cards\\.example\\.com \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
        "revoked https://other\\.example:8443 \\S+Z\n"
        "allowed http://\\[::1\\] \\S+Z\n");
    EXPECT_TRUE(std::regex_match(listed.out, lines)) << listed.out;
    EXPECT_EQ(std::filesystem::status(dir + "/corvane/origins").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Nothing but the file and its lock is left beside it.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/corvane"))
        files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".origins.lock", "origins"}));

    for (const char* bad : {"null", "file://", "cards.example.com", "https://cards.example.com/x",
                            "ftp://cards.example.com", "https://", "https://a:99999", ""}) {
        SCOPED_TRACE(bad);
        const Ran r = run({"allow", bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("not a web origin"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage of "), std::string::npos);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"grant", kSite}, {"allow"}, {"list", "x"}, {"revoke", kSite, kSite}})
        EXPECT_EQ(run(args).status, 2);
    EXPECT_EQ(run({"list"}).out, listed.out);
}

}  // namespace
}  // namespace corvane::test
