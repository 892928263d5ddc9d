#pragma once
// A well-behaved client beside a hostile one: GetChipIdentifier round trips
// on a thread of its own, every `every` (0: back to back), their times kept by
// phase (0, 1 or 2: before, during and after the load).
#include <atomic>
#include <string>
#include <vector>

#include "frames.h"
#include "net.h"

namespace corvane::hostile {

class Neighbour {
public:
    Neighbour(const tcp::endpoint& service, Clock::duration every);
    void phase(int p) { phase_ = p; }
    // Stops the client; the times of each phase, in microseconds.
    std::vector<std::vector<double>> stop();
    // Why the round trips ended early, "" when they did not.
    const std::string& error() const { return error_; }

private:
    Clock::duration every_;
    Loop loop_;
    Ws ws_;
    std::atomic<bool> stop_{false}, ready_{false};
    std::atomic<int> phase_{0};
    std::vector<double> us_[3];
    std::string error_;
};

}  // namespace corvane::hostile
