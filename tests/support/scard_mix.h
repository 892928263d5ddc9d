#pragma once
// A random mix of the SCard methods against a real-mode service: clients
// that establish and release contexts, connect, exchange, wait for status
// changes, hold transactions and exclusive handles, cancel, and leave at any
// moment with a close frame, a FIN or an RST, often with calls in flight,
// while the cards of both readers come and go. For the soak test and the
// hostile tool. Every answer that a client waits for must come, well formed;
// every wait is bounded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvane::test {

class VirtualCard;

struct MixOptions {
    int port = 0;
    int clients = 40;
    std::chrono::milliseconds length{10000};
    uint64_t seed = 1;
    // The cards of readers 0 and 1, put in and taken out at random; either
    // may be null.
    VirtualCard* cards[2] = {nullptr, nullptr};
    // How long an answer that is waited for may take (stretched by the time
    // scale of sanitized runs).
    std::chrono::milliseconds answerWithin{10000};
};

struct MixTally {
    std::atomic<long> sessions{0}, requests{0}, answers{0}, okAnswers{0};
    std::atomic<long> closes{0}, fins{0}, resets{0};  // how the clients left
    std::atomic<long> cardChanges{0};
    // Faults: an answer that is not a result object with "ok", or none in time.
    std::atomic<long> malformed{0}, lost{0}, connectFailed{0};
    std::mutex m;
    std::string firstProblem;
    void problem(const std::string& what);
};

// Runs the mix for options.length and returns when every client has gone.
void runScardMix(const MixOptions& options, MixTally& tally);

// The places of the context budget new clients of the service on port are
// granted: connections of 8 contexts each connecting directly to a reader
// (the readers in turn), a place each but a connection's first context,
// which is its own thread's, until a connect is refused (at most 20
// connections); the clients leave before it returns.
int grantedContexts(int port);

}  // namespace corvane::test
