#include "readers/status_waits.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

#include "common/background.h"
#include "common/log.h"
#include "pcsc/worker.h"
#include "readers/monitor.h"

namespace corvane::readers {

namespace {

using Clock = std::chrono::steady_clock;

struct Wait {
    uint64_t id = 0;
    const void* owner = nullptr;
    pcsc::StatusChange change;
    bool once = false;  // a time limit of 0: the first pass answers
    Clock::time_point deadline = Clock::time_point::max();
    uint64_t timer = 0;  // its deadline's task on the worker
    StatusDone done;
};

// An answer to hand on once the lock is given back.
struct Answer {
    std::shared_ptr<Wait> wait;
    long code;
};

struct Registry {
    std::mutex m;
    std::condition_variable armed;                      // armedGen moved
    std::list<std::shared_ptr<Wait>> fresh;             // not begun yet
    std::map<uint64_t, std::shared_ptr<Wait>> waiting;  // begun, nothing new yet
    // What the monitor's wait watches for, and which round of needs that is.
    std::map<std::string, uint32_t> watched;
    uint64_t wanted = 0, watchedFor = 0;
    std::atomic<SCARDCONTEXT> monitorContext{0};
    bool passQueued = false;  // the worker will begin the fresh ones
    int holds = 0;
    std::unique_ptr<pcsc::Worker> worker;
    uint64_t nextId = 1;
    pcsc::ReadersNow last;  // the readers as last read
};

Registry& reg() {
    static Registry r;
    return r;
}

// The reading of the readers and the passes over them, by either thread,
// one at a time; never taken by an I/O thread.
std::mutex& passes() {
    static std::mutex m;
    return m;
}

void handOn(std::vector<Answer>& answers) {
    for (Answer& a : answers) {
        // The states of an answer that failed are of no use to anyone.
        if (a.code != SCARD_S_SUCCESS) a.wait->change.states.clear();
        a.wait->done(a.code, std::move(a.wait->change.states));
    }
    answers.clear();
}

// Under the lock: the wait leaves the waiting ones with code.
void finish(Registry& r, std::map<uint64_t, std::shared_ptr<Wait>>::iterator it, long code,
            std::vector<Answer>& out) {
    if (it->second->timer && r.worker) r.worker->cancelAt(it->second->deadline, it->second->timer);
    out.push_back({std::move(it->second), code});
    r.waiting.erase(it);
}

// Whether what the monitor watches for covers a waiting status change's
// states: then its wait ends whenever this one's would.
bool covered(const Registry& r, const Wait& w) {
    for (const pcsc::ReaderState& s : w.change.states) {
        if (s.currentState & SCARD_STATE_IGNORE || pcsc::isPnpReader(s.name)) continue;
        auto it = r.watched.find(s.name);
        // A reader that went comes back as a PnP change, which it watches.
        if (it == r.watched.end()) continue;
        if (it->second == pcsc::kStateUnaware) continue;  // it answers at once
        if (s.currentState & pcsc::kComparedBits & ~it->second) return false;
        if ((s.currentState >> 16) != 0 && (it->second >> 16) == 0) return false;
    }
    return true;
}

// Asks the monitor to wait again, with what the waiting ones now ask, until
// it has: a cancel that comes before its wait has begun ends nothing.
void rewatch(uint64_t round) {
    runInBackground([round] {
        Registry& r = reg();
        std::unique_lock lock(r.m);
        for (int i = 0; i < 50 && r.watchedFor < round && r.holds > 0; ++i) {
            const SCARDCONTEXT h = r.monitorContext.load();
            lock.unlock();
            pcsc::Context::cancel(h);
            lock.lock();
            r.armed.wait_for(lock, std::chrono::milliseconds(20),
                             [&] { return r.watchedFor >= round; });
        }
    });
}

void expire(uint64_t id) {
    Registry& r = reg();
    std::vector<Answer> out;
    {
        std::lock_guard lock(r.m);
        auto it = r.waiting.find(id);
        if (it == r.waiting.end()) return;
        it->second->timer = 0;  // this is its task
        finish(r, it, static_cast<long>(SCARD_E_TIMEOUT), out);
    }
    handOn(out);
}

// On the worker: the status changes that have come since the last time,
// begun against the readers read now.
void beginFresh() {
    Registry& r = reg();
    std::vector<Answer> out;
    uint64_t round = 0;
    {
        std::lock_guard serial(passes());
        pcsc::ReadersNow now;
        pcsc::Status st;
        if (pcsc::ThreadContext* t = pcsc::thisContext()) {
            pcsc::ReadersNow before;
            {
                std::lock_guard lock(r.m);
                before = r.last;
            }
            st = t->call(
                [&](const pcsc::Context& ctx) { return pcsc::readReaders(ctx, now, &before); });
        } else {
            st = pcsc::Status{static_cast<long>(SCARD_F_INTERNAL_ERROR)};
        }
        std::lock_guard lock(r.m);
        r.passQueued = false;
        if (st.ok()) r.last = now;
        bool rewatching = false;
        for (auto& w : std::exchange(r.fresh, {})) {
            if (!st.ok()) {
                out.push_back({w, st.code});
                continue;
            }
            if (auto code = w->change.begin(now)) {
                out.push_back({w, *code});
                continue;
            }
            if (w->change.pass(now)) {
                out.push_back({w, SCARD_S_SUCCESS});
                continue;
            }
            if (w->once) {
                out.push_back({w, static_cast<long>(SCARD_E_TIMEOUT)});
                continue;
            }
            if (w->deadline != Clock::time_point::max())
                w->timer = r.worker->postAt(w->deadline, [id = w->id] { expire(id); });
            rewatching = rewatching || !covered(r, *w);
            r.waiting.emplace(w->id, w);
        }
        if (rewatching) round = ++r.wanted;
    }
    handOn(out);
    if (round) rewatch(round);
}

void releaseHold() {
    Registry& r = reg();
    std::unique_ptr<pcsc::Worker> gone;
    std::vector<Answer> out;
    {
        std::lock_guard lock(r.m);
        if (--r.holds > 0) return;
        // Its contexts have gone, and their waits with them; none is left
        // waiting for ever should one have stayed.
        for (auto& w : std::exchange(r.fresh, {}))
            out.push_back({w, static_cast<long>(SCARD_E_CANCELLED)});
        while (!r.waiting.empty())
            finish(r, r.waiting.begin(), static_cast<long>(SCARD_E_CANCELLED), out);
        r.passQueued = false;
        gone = std::move(r.worker);
    }
    r.armed.notify_all();
    releaseMonitor();
    handOn(out);
    // Its thread ends on its own once this goes.
}

}  // namespace

std::shared_ptr<void> holdStatusWatch() {
    Registry& r = reg();
    {
        std::lock_guard lock(r.m);
        if (r.holds == 0) {
            r.worker = pcsc::Worker::startOwn();
            if (!r.worker) return nullptr;
            if (!holdMonitor()) {
                r.worker.reset();
                return nullptr;
            }
        }
        ++r.holds;
    }
    static int token;
    return std::shared_ptr<void>(&token, [](void*) { releaseHold(); });
}

pcsc::Worker& statusWatchWorker() {
    Registry& r = reg();
    std::lock_guard lock(r.m);
    return *r.worker;
}

void startStatusChange(const void* owner, std::vector<pcsc::ReaderState> states, int64_t timeout,
                       StatusDone done) {
    Registry& r = reg();
    auto w = std::make_shared<Wait>();
    w->owner = owner;
    w->change.states = std::move(states);
    w->once = timeout == 0;
    // As pcsc-lite reads a limit: 0xFFFFFFFF is none.
    if (timeout > 0 && timeout < 0xFFFFFFFFLL)
        w->deadline = Clock::now() + std::chrono::milliseconds(timeout);
    w->done = std::move(done);
    {
        std::lock_guard lock(r.m);
        if (r.worker) {
            w->id = r.nextId++;
            r.fresh.push_back(std::move(w));
            // One task begins all that have come meanwhile.
            if (!std::exchange(r.passQueued, true)) r.worker->post(beginFresh);
            return;
        }
    }
    w->done(static_cast<long>(SCARD_E_NO_SERVICE), {});
}

std::size_t cancelStatusChanges(const void* owner) {
    Registry& r = reg();
    std::vector<Answer> out;
    {
        std::lock_guard lock(r.m);
        for (auto it = r.fresh.begin(); it != r.fresh.end();) {
            if ((*it)->owner != owner) {
                ++it;
                continue;
            }
            out.push_back({std::move(*it), static_cast<long>(SCARD_E_CANCELLED)});
            it = r.fresh.erase(it);
        }
        for (auto it = r.waiting.begin(); it != r.waiting.end();) {
            auto next = std::next(it);
            if (it->second->owner == owner)
                finish(r, it, static_cast<long>(SCARD_E_CANCELLED), out);
            it = next;
        }
    }
    const std::size_t n = out.size();
    handOn(out);
    return n;
}

namespace watch {

bool waiting() {
    Registry& r = reg();
    std::lock_guard lock(r.m);
    return !r.waiting.empty();
}

pcsc::Status beforeWait(const pcsc::Context& ctx, std::map<std::string, uint32_t>& arm) {
    Registry& r = reg();
    std::vector<Answer> out;
    std::lock_guard serial(passes());
    pcsc::Status st;
    bool any;
    pcsc::ReadersNow before;
    {
        std::lock_guard lock(r.m);
        any = !r.waiting.empty();
        before = r.last;
    }
    pcsc::ReadersNow now;
    if (any) st = pcsc::readReaders(ctx, now, &before);
    if (!st.ok()) return st;
    {
        std::lock_guard lock(r.m);
        if (any) {
            r.last = now;
            for (auto it = r.waiting.begin(); it != r.waiting.end();) {
                auto next = std::next(it);
                if (it->second->change.pass(now)) finish(r, it, SCARD_S_SUCCESS, out);
                it = next;
            }
        }
        // What the waiting ones ask beside what the monitor knows; a reader
        // it sees for the first time it asks about unaware, which answers
        // at once anyway.
        for (const auto& [id, w] : r.waiting)
            for (const pcsc::ReaderState& s : w->change.states) {
                auto it = arm.find(s.name);
                if (it == arm.end() || it->second == pcsc::kStateUnaware ||
                    (s.currentState & SCARD_STATE_IGNORE))
                    continue;
                it->second |= s.currentState & pcsc::kComparedBits;
            }
        r.watched = arm;
        r.watchedFor = r.wanted;
    }
    r.armed.notify_all();
    handOn(out);
    return st;
}

void monitorWaitsOn(SCARDCONTEXT ctx) {
    reg().monitorContext.store(ctx);
}

void lost(long code) {
    Registry& r = reg();
    std::vector<Answer> out;
    {
        std::lock_guard lock(r.m);
        while (!r.waiting.empty()) finish(r, r.waiting.begin(), code, out);
    }
    handOn(out);
}

}  // namespace watch

}  // namespace corvane::readers
