#pragma once
// What a page holds on a card beyond its calls, a transaction or exclusive
// access, with the rule that ends it for the page: after the idle time
// without an exchange, or after the longest it may last. An alias's entry
// (reader.h) and a context's handle (contexts.h) each keep theirs in one;
// and the one check, over both, of what of a connection holds a transaction
// on a reader.
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::readers {

struct Client;

struct Hold {
    using Clock = std::chrono::steady_clock;
    bool held = false;
    Clock::time_point since, lastExchange;

    void begin(Clock::time_point now = Clock::now()) {
        held = true;
        since = lastExchange = now;
    }
    void end() { held = false; }
    // The card answered in it.
    void exchanged(Clock::time_point now = Clock::now()) {
        if (held) lastExchange = now;
    }
    // When it is due to end, or max when it is not held.
    Clock::time_point due(std::chrono::milliseconds idle, std::chrono::milliseconds max) const;
    // Why it is past its time ("ended after 5000 ms without an exchange",
    // "ended after 60000 ms, the longest one may last", with one the word for
    // what is held), or "" when it is not (or not held).
    std::string pastItsTime(Clock::time_point now, std::chrono::milliseconds idle,
                            std::chrono::milliseconds max, const char* one = "one") const;
};

// What of the connection holds a transaction on reader, but the alias and
// the handle excepted: the first handle of its contexts (0 for none) and,
// with aliases, the first alias whose entry does ("" for none). The aliases'
// entries are looked at only on the thread that makes their calls.
struct OwnTransaction {
    std::string alias;
    uint32_t handle = 0;
};
OwnTransaction ownTransactionOn(Client& c, const std::string& reader,
                                const std::string& exceptAlias, uint32_t exceptHandle,
                                bool aliases = true);

}  // namespace corvane::readers
