#include "readers/monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "pcsc/worker.h"
#include "readers/pcsc_threads.h"
#include "readers/status_waits.h"
#include "readers/watchers.h"

namespace corvane::readers {

namespace {

// What the monitor knows of a reader.
struct Seen {
    bool present = false;
    uint32_t state = pcsc::kStateUnaware;
};

struct Monitor {
    std::unique_ptr<pcsc::Worker> worker;
    // For the pause while the PC/SC service is away.
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    bool nudged = false;
};

std::mutex monitorMu;
std::shared_ptr<Monitor> current;  // guarded by monitorMu
int users = 0;                     // guarded by monitorMu

// Waits out a pause, or until nudged; false when the monitor is stopping.
bool pause(Monitor& mon, std::chrono::milliseconds d) {
    std::unique_lock lock(mon.m);
    mon.cv.wait_for(lock, d, [&] { return mon.stopping || mon.nudged; });
    mon.nudged = false;
    return !mon.stopping;
}

bool stopping(Monitor& mon) {
    std::lock_guard lock(mon.m);
    return mon.stopping;
}

void run(Monitor& mon) {
    pcsc::ThreadContext& w = *pcsc::thisContext();
    std::map<std::string, Seen> known;
    bool baseline = true;  // the readers there at the start raise no events
    uint32_t pnpState = pcsc::kStateUnaware;
    auto backoff = std::chrono::milliseconds(250);
    // The PC/SC service is gone: so are its readers, until it is back, and
    // the status changes that wait fail as this one's call did.
    auto serviceLost = [&](long code) {
        for (const auto& [name, seen] : known) readerEvent("ReaderRemoved", name, {});
        known.clear();
        baseline = false;
        pnpState = pcsc::kStateUnaware;
        watch::lost(code);
    };
    while (!stopping(mon) && !w.cancelled()) {
        std::vector<std::string> names;
        pcsc::Status st =
            w.callOnce([&](const pcsc::Context& ctx) { return ctx.listReaders(names); });
        if (st.code == pcsc::kNoReaders) {
            names.clear();
        } else if (!st.ok()) {
            serviceLost(st.code);
            if (!pause(mon, backoff)) break;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(4000));
            continue;
        }
        backoff = std::chrono::milliseconds(250);
        // Readers that went and came.
        for (auto it = known.begin(); it != known.end();) {
            if (std::find(names.begin(), names.end(), it->first) == names.end()) {
                readerEvent("ReaderRemoved", it->first, {});
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& name : names) {
            if (known.count(name)) continue;
            if (!baseline) readerEvent("ReaderAdded", name, {});
            known[name] = Seen{};
        }

        // The status changes that wait make their pass, and add what they
        // ask about to what this one waits for.
        std::map<std::string, uint32_t> arm;
        for (const auto& name : names) arm[name] = known[name].state;
        st = w.callOnce([&](const pcsc::Context& ctx) { return watch::beforeWait(ctx, arm); });
        if (pcsc::serviceGone(st.code)) {
            serviceLost(st.code);
            continue;
        }
        std::vector<pcsc::ReaderState> states;
        for (const auto& name : names) {
            pcsc::ReaderState rs;
            rs.name = name;
            rs.currentState = arm[name];
            states.push_back(std::move(rs));
        }
        pcsc::ReaderState pnp;
        pnp.name = pcsc::kPnpReader;
        pnp.currentState = pnpState;
        states.push_back(pnp);
        // Until a reader changes, or one comes or goes, or the monitor stops,
        // or a status change asks for more than it waits for (a cancel).
        st = w.callOnce([&](const pcsc::Context& ctx) {
            watch::monitorWaitsOn(ctx.handle());
            pcsc::Status s = ctx.getStatusChange(states, -1);
            watch::monitorWaitsOn(0);
            return s;
        });
        if (stopping(mon) || w.cancelled()) break;
        if (st.code == pcsc::kCancelled) continue;
        if (pcsc::serviceGone(st.code)) {
            serviceLost(st.code);
            continue;
        }
        if (st.code == static_cast<long>(SCARD_F_COMM_ERROR)) {
            // pcscd went while the call waited: so did every status change
            // waiting beside it, with the same answer; the listing at the
            // top tells the rest.
            watch::lost(st.code);
            continue;
        }
        if (!st.ok()) continue;  // the listing at the top tells what changed
        for (std::size_t i = 0; i + 1 < states.size(); ++i) {
            Seen& seen = known[states[i].name];
            const bool present = (states[i].eventState & pcsc::kStatePresent) != 0;
            const bool first = seen.state == pcsc::kStateUnaware;
            seen.state = states[i].eventState & ~pcsc::kStateChanged;
            if (present != seen.present && !(first && baseline)) {
                readerEvent(present ? "CardInserted" : "CardRemoved", states[i].name,
                            present ? states[i].atr : std::vector<uint8_t>{});
            }
            seen.present = present;
        }
        pnpState = states.back().eventState & ~pcsc::kStateChanged;
        baseline = false;
    }
}

}  // namespace

bool holdMonitor() {
    std::lock_guard lock(monitorMu);
    if (current) {
        ++users;
        return true;
    }
    auto mon = std::make_shared<Monitor>();
    mon->worker = pcsc::Worker::startOwn();
    if (!mon->worker) return false;
    mon->worker->post([mon] { run(*mon); });
    current = std::move(mon);
    users = 1;
    return true;
}

void releaseMonitor() {
    std::shared_ptr<Monitor> mon;
    {
        std::lock_guard lock(monitorMu);
        if (--users > 0) return;
        mon = std::move(current);
    }
    if (!mon) return;
    {
        std::lock_guard lock(mon->m);
        mon->stopping = true;
    }
    mon->cv.notify_all();
    mon->worker->cancel();
    // The worker's thread ends once the loop has: its context goes with it.
    mon->worker.reset();
}

bool startMonitor(const std::string& deviceID) {
    if (holdMonitor()) return true;
    logContextLimit(deviceID);
    return false;
}

void stopMonitor() {
    releaseMonitor();
}

void nudgeMonitor() {
    std::shared_ptr<Monitor> mon;
    {
        std::lock_guard lock(monitorMu);
        mon = current;
    }
    if (!mon) return;
    {
        std::lock_guard lock(mon->m);
        mon->nudged = true;
    }
    mon->cv.notify_all();
}

}  // namespace corvane::readers
