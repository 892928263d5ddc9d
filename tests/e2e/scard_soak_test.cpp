// Soak of the SCard methods: 40 clients make random calls on their contexts
// and handles and leave at any moment (a close frame, a FIN, an RST), often
// with calls in flight, while the cards of both readers come and go. The
// service answers every call it is waited for, stays up, and afterwards holds
// what it held before: its threads and sockets, pcscd's clients, and every
// place of its context budget, which new clients are granted whole.
// CORVANE_SOAK_SECONDS sets the length (20 s by default).
#include <cstdlib>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "process.h"
#include "procfs.h"
#include "real_service.h"
#include "scard_mix.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

struct ScardSoak : RealServiceTest {
    struct Held {
        int threads = 0, pcscdThreads = 0;
        std::size_t sockets = 0;
        bool operator==(const Held&) const = default;
    };
    Held held() const {
        return {threadCount(service->pid()), threadCount(Pcscd::pid()),
                openDescriptors(service->pid(), "socket:")};
    }
    static std::string text(const Held& h) {
        return std::to_string(h.threads) + " threads, " + std::to_string(h.pcscdThreads) +
               " pcscd threads, " + std::to_string(h.sockets) + " sockets";
    }
    // Waits until the service holds what it held before.
    bool backWithin(const Held& base, std::chrono::milliseconds timeout, Held& now) const {
        const auto until = Clock::now() + timeout;
        while ((now = held()) != base) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(ScardSoak, RandomCallsWithClientsLeavingAndCardsComingAndGoing) {
    const char* env = std::getenv("CORVANE_SOAK_SECONDS");
    const int seconds = env ? std::atoi(env) : 20;
    const char* seedEnv = std::getenv("CORVANE_SOAK_SEED");
    // The first client starts what the service keeps for all of them.
    client()->result("ListReaders", "[]");
    std::this_thread::sleep_for(300ms);
    const Held base = held();

    MixOptions o;
    o.port = port;
    o.length = std::chrono::seconds(seconds);
    o.seed = seedEnv ? std::strtoull(seedEnv, nullptr, 10) : 1;
    o.cards[0] = &card0;
    o.cards[1] = &card1;
    MixTally t;
    runScardMix(o, t);
    std::printf(
        "scard soak: %d s, seed %llu: %ld sessions (%ld close, %ld FIN, %ld RST), %ld requests, "
        "%ld answers (%ld ok), %ld card changes\n",
        seconds, static_cast<unsigned long long>(o.seed), t.sessions.load(), t.closes.load(),
        t.fins.load(), t.resets.load(), t.requests.load(), t.answers.load(), t.okAnswers.load(),
        t.cardChanges.load());
    const auto status = service->waitExit(0ms);
    ASSERT_FALSE(status) << "the service ended with status " << *status;
    EXPECT_EQ(t.lost.load(), 0) << t.firstProblem;
    EXPECT_EQ(t.malformed.load(), 0) << t.firstProblem;
    EXPECT_EQ(t.connectFailed.load(), 0);
    EXPECT_GT(t.okAnswers.load(), 100);

    Held now;
    EXPECT_TRUE(backWithin(base, bound(2s), now)) << text(now) << "; before: " << text(base);
    EXPECT_EQ(grantedContexts(port), 64);
    EXPECT_TRUE(backWithin(base, bound(2s), now)) << text(now) << "; before: " << text(base);
}

}  // namespace
}  // namespace corvane::test
