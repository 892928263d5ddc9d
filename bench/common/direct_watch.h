#pragma once
// A program that asks pcsc-lite itself when a card comes into reader 0: the
// reference the service's card events are held against. Its thread waits in
// SCardGetStatusChange on a context of its own and keeps the time of each
// insertion it sees.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "json_line.h"
#include "pcsc/pcsc.h"
#include "stats.h"
#include "vcard.h"

namespace corvane::bench {

class DirectWatch {
public:
    using Clock = std::chrono::steady_clock;

    // False when no context could be had.
    bool start() {
        // A context belongs to the thread that establishes it: its own.
        std::promise<bool> established;
        auto ready = established.get_future();
        thread_ = std::thread([this, &established] {
            const bool ok = pcsc::Context::establish(ctx_).ok();
            established.set_value(ok);
            if (!ok) return;
            pcsc::ReaderState rs;
            rs.name = test::kReader0;
            ctx_.getStatusChange(rs, 0);
            while (!stop_) {
                rs.currentState = rs.eventState;
                if (!ctx_.getStatusChange(rs, 500).ok()) continue;
                const bool present = rs.eventState & pcsc::kStatePresent;
                const bool was = rs.currentState & pcsc::kStatePresent;
                if (present && !was) {
                    std::lock_guard lock(m_);
                    inserted_.push_back(Clock::now());
                }
            }
            ctx_.release();
        });
        return ready.get();
    }
    // Stops the thread (within its half-second limit) and gives the times.
    std::vector<Clock::time_point> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(m_);
        return inserted_;
    }
    ~DirectWatch() { stop(); }

private:
    pcsc::Context ctx_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Clock::time_point> inserted_;
};

// Prints what the tools measured against it: o, with the delays over it (ms).
inline void printDelays(boost::json::object o, std::vector<double> added) {
    std::sort(added.begin(), added.end());
    o["added_p50_ms"] = rounded(percentile(added, 0.5), 2);
    o["added_p99_ms"] = rounded(percentile(added, 0.99), 2);
    o["added_max_ms"] = rounded(percentile(added, 1.0), 2);
    printLine(o);
}

}  // namespace corvane::bench
