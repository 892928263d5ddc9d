// Soak: 200 mock clients and 2 real-reader clients, each with aliases of its
// own, running mixed methods in a bounded loop. Every request is answered once,
// in order, with its own id; no connection sees another's table; memory stays
// flat after warm-up; descriptors come back to where they started.
// CORVANE_SOAK_SECONDS sets the length (20 s by default; 600 for the long run).

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "environment.h"
#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// One Tally is shared by all 202 client threads. The counters are atomic, and the mutex guards
// only the text of the first failure.
struct Tally {
    std::atomic<long> requests{0}, errors{0};
    std::mutex m;
    std::string firstError;
    void fail(const std::string& what) {
        // The old value of the counter picks the writer: only the call that takes errors from 0 to
        // 1 stores its text, later ones are just counted.
        if (errors++ == 0) {
            std::lock_guard lock(m);
            firstError = what;
        }
    }
};

// Counts the request whether or not it matched. A mismatch is recorded and the client carries on,
// so one bad answer does not end its run.
void expect(Tally& t, const std::string& got, const std::string& want, const std::string& what) {
    ++t.requests;
    if (got != want) t.fail(what + ": got " + got + ", want " + want);
}

// One mock client: its own aliases and card types, checked on every round.
void mockClient(int port, int i, Clock::time_point until, Tally& t) {
    auto c = WsClient::connect(port);
    if (!c) return t.fail("connect");
    // The aliases carry their JSON quotes, ready to be pasted into argument arrays: client 7 uses
    // "c7a" and "c7b".
    const std::string a = "\"c" + std::to_string(i) + "a\"", b = "\"c" + std::to_string(i) + "b\"";
    const std::string type = "\"T" + std::to_string(i) + "\"";
    // The clock is read between rounds only, so a round begun just before the deadline still runs
    // to its end.
    for (int round = 0; Clock::now() < until; ++round) {
        // Only b is detached at the end of a round. From the second round on, a is still attached
        // here, and attaching it again must also answer true.
        expect(t, c->result("ConnectToReader", "[" + a + "]"), "true", "attach");
        expect(t, c->result("ConnectToReader", "[" + b + "]"), "true", "attach b");
        expect(t, c->result("SetCardType", "[" + a + "," + type + "]"), "<none>", "set type");
        expect(t, c->result("GetCardType", "[" + a + "]"), type, "own card type");
        // The type set on a must not reach b, which is attached afresh each round and still has
        // the default.
        expect(t, c->result("GetCardType", "[" + b + "]"), "\"DESFireEV1\"", "other alias");
        expect(t, c->result("ConnectToCard", "[" + a + "]"), "true", "card");
        expect(t, c->result("SendRawCmd", "[" + a + ",0,[0,164,4,0]]"), "\"YQA=\"", "apdu");
        expect(t, c->result("WaitCardRemoval", "[" + b + ",5]"), "true", "wait");
        // Another client's alias is never in this table.
        expect(t, c->result("GetDeviceName", "[\"c" + std::to_string(i + 1) + "a\"]"), "\"\"",
               "foreign alias");
        // Rounds 0, 5, 10 and so on queue a job. This request does not go through expect(), so it
        // is counted by hand.
        if (round % 5 == 0) {
            const std::string id = c->result("EncodeFromQueue", "[" + type + ",null]");
            ++t.requests;
            auto n = c->notification(4s);
            // With one job at a time per client, the next notification has to carry this job's id
            // and report completion.
            if (!n || n->find(id) == std::string::npos ||
                n->find("ProcessCompleted") == std::string::npos)
                t.fail("job " + id + " " + n.value_or("none"));
        }
        expect(t, c->result("DisconnectFromReader", "[" + b + "]"), "<none>", "detach");
        expect(t, c->result("IsConnectedToCard", "[" + b + "]"), "false", "detached");
    }
    c->close(1000);
}

// Only one card is inserted in this test, so both real clients are expected to work with it side
// by side. The alias stays attached while the card is connected and released every round.
void realClient(int port, const std::string& alias, Clock::time_point until, Tally& t) {
    auto c = WsClient::connect(port);
    if (!c) return t.fail("connect real");
    const std::string a = "\"" + alias + "\"";
    while (Clock::now() < until) {
        expect(t, c->result("ConnectToReader", "[" + a + "]"), "true", "real attach");
        expect(t, c->result("ConnectToCard", "[" + a + "]"), "true", "real card");
        for (int k = 0; k < 20; ++k)
            expect(t, c->result("SendRawCmd", "[" + a + ",0,[0,176,0,0,2]]"), "\"kAA=\"",
                   "real apdu");
        expect(t, c->result("DisconnectFromCard", "[" + a + "]"), "<none>", "real card off");
    }
    c->close(1000);
}

TEST(Soak, MixedClientsOverTime) {
    REQUIRE_PCSCD();
    const char* env = std::getenv("CORVANE_SOAK_SECONDS");
    // Text that does not start with a number gives 0 from atoi: no client gets a round, and the
    // check for more than 1000 requests fails.
    const int seconds = env ? std::atoi(env) : 20;
    VirtualCard card(Pcscd::cardPort(0));
    ASSERT_TRUE(card.insert());
    int mockPort, realPort;
    auto mock = startMock(mockPort);
    realPort = freePort();
    auto real = startService({"-port", std::to_string(realPort)});
    ASSERT_TRUE(waitListening(realPort));
    // Each I/O thread makes its event descriptors on first use: warm every one up.
    for (int i = 0; i < 40; ++i) {
        auto m = WsClient::connect(mockPort);
        auto r = WsClient::connect(realPort);
        ASSERT_TRUE(m && r);
        // One attach on the real service, so that this path has also run before the descriptors
        // are counted.
        if (i == 0) {
            ASSERT_EQ(r->result("ConnectToReader", R"(["w"])"), "true");
        }
        r->close(1000);
        m->close(1000);
    }
    // The services notice the closed connections in their own time. Counting at once could put
    // those descriptors into the baseline.
    std::this_thread::sleep_for(300ms);
    const std::size_t fd0 = openDescriptors(mock->pid()), rfd0 = openDescriptors(real->pid());
    const long rss0 = rssKiB(mock->pid());

    Tally t;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    // std::thread copies its arguments, and a Tally with its atomics and mutex cannot be copied,
    // hence std::ref. The joins below keep t alive long enough.
    for (int i = 0; i < 200; ++i) clients.emplace_back(mockClient, mockPort, i, until, std::ref(t));
    clients.emplace_back(realClient, realPort, "left", until, std::ref(t));
    clients.emplace_back(realClient, realPort, "right", until, std::ref(t));
    // A quarter of the run counts as warm-up: 5 s of the default 20. The memory baseline is thus
    // taken under full load.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) / 4);
    const long rssWarm = rssKiB(mock->pid());
    long rssPeak = rssWarm;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(500ms);
        rssPeak = std::max(rssPeak, rssKiB(mock->pid()));
    }
    for (auto& c : clients) c.join();
    const long rssEnd = rssKiB(mock->pid());
    // Gives both services up to 100 x 50 ms = 5 s to return to their baselines. Running out is no
    // failure here; the checks at the end decide.
    for (int i = 0;
         i < 100 && (openDescriptors(mock->pid()) != fd0 || openDescriptors(real->pid()) != rfd0);
         ++i)
        std::this_thread::sleep_for(50ms);
    std::printf(
        "soak: %d s, %ld requests, %ld errors; mock RSS KiB start %ld, after warm-up %ld, peak "
        "%ld, end %ld; "
        "descriptors mock %zu -> %zu, real %zu -> %zu\n",
        seconds, t.requests.load(), t.errors.load(), rss0, rssWarm, rssPeak, rssEnd, fd0,
        openDescriptors(mock->pid()), rfd0, openDescriptors(real->pid()));
    EXPECT_EQ(t.errors.load(), 0) << t.firstError;
    // Keeps a run in which the clients did almost nothing from passing.
    EXPECT_GT(t.requests.load(), 1000);
    if (!kSanitized) {
        // The peak may exceed the warm value by a fifth plus 2048 KiB: from 20000 KiB the limit is
        // 26048.
        EXPECT_LT(rssPeak, rssWarm + rssWarm / 5 + 2048) << "memory grew after warm-up";
    }
    // ThreadSanitizer's own thread opens files now and then: allow it a few.
    const std::size_t slack = kSanitized ? 4 : 0;
    EXPECT_LE(openDescriptors(mock->pid()), fd0 + slack);
    EXPECT_LE(openDescriptors(real->pid()), rfd0 + slack);
    // With a slack of 0, this and the check before it demand exactly the starting count from the
    // real service.
    EXPECT_GE(openDescriptors(real->pid()), rfd0);
}

}  // namespace
}  // namespace corvane::test
