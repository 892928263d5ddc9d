#include "connection/hangup_watch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "connection/own_thread.h"
#include "platform/hangup_poller.h"

namespace corvane::connection {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::weak_ptr<DeviceConnection> session;
    std::weak_ptr<OwnThread> thread;
    bool givenUp = false;  // its thread given up: once, whatever comes after
};

struct Grace {
    uint64_t id;
    Clock::time_point until;
};

std::atomic<int64_t> graceMs{250};

}  // namespace

class HangupWatch::Watch {
public:
    // Null when the system gives no poller or no thread.
    static std::shared_ptr<Watch> make() {
        auto w = std::make_shared<Watch>();
        if (!w->poller_.ok()) return nullptr;
        try {
            w->thread_ = std::thread([p = w.get()] { p->loop(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return w;
    }
    ~Watch() { stop(); }

    // Stops the thread and waits for it; once.
    void stop() {
        poller_.stop();
        // Never on the thread itself: whoever stops a running watch holds it
        // until it is stopped, so the last holder is never a session that the
        // thread let go of.
        if (thread_.joinable()) thread_.join();
    }

    uint64_t add(platform::NativeSocket socket, std::weak_ptr<DeviceConnection> session,
                 std::weak_ptr<OwnThread> thread) {
        std::lock_guard lock(mu_);
        const uint64_t id = ++lastId_;
        if (!poller_.add(socket, id)) return 0;
        watched_.emplace(id, Entry{std::move(session), std::move(thread)});
        return id;
    }

    void remove(uint64_t id, platform::NativeSocket socket) {
        std::lock_guard lock(mu_);
        watched_.erase(id);
        if (socket != platform::kNoSocket) poller_.remove(socket);
    }

private:
    void loop() {
        for (;;) {
            std::optional<std::chrono::milliseconds> within;
            if (!pending_.empty()) {
                Clock::time_point first = pending_.front().until;
                for (const Grace& g : pending_) first = std::min(first, g.until);
                within =
                    std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()));
            }
            const auto gone = poller_.wait(within);
            if (gone.stopped) return;
            if (!gone.error.empty()) {
                logf("Watching clients for their hang-up stopped: {}", gone.error);
                return;
            }
            for (const uint64_t id : gone.keys) seen(id);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < pending_.size();) {
                if (pending_[i].until > now) {
                    ++i;
                    continue;
                }
                const uint64_t id = pending_[i].id;
                pending_[i] = pending_.back();
                pending_.pop_back();
                giveUp(id);
            }
        }
    }

    // Both run under mu_, for the post above all: a session forgets its
    // entry (taking mu_) before its thread can end, so while the entry is
    // there under mu_, the session's io_context is alive and posting to it is
    // safe. What they lock is let go of after mu_: a session that ends here
    // forgets its entry, under mu_ too.

    void giveUp(uint64_t id) {
        std::shared_ptr<OwnThread> thread;
        std::shared_ptr<DeviceConnection> session;
        std::lock_guard lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end() || it->second.givenUp) return;  // it ended meanwhile
        thread = it->second.thread.lock();
        session = it->second.session.lock();
        if (!thread || !session || !thread->busy()) return;
        it->second.givenUp = true;
        // A call that waits for a transaction of the service gives up now.
        thread->cancelWaits();
        const bool freed = thread->abandon();
        logf("[{}] Client gone during a card call; {}", session->deviceID,
             freed ? "its PC/SC context is written off until the call returns"
                   : "too many calls are written off already: its PC/SC context stays counted");
        hub.remove(session);
        // The session goes on its own thread, once its call has returned.
        auto ex = session->conn.get_executor();
        boost::asio::post(ex, [s = std::move(session)] {});
    }

    void seen(uint64_t id) {
        std::shared_ptr<OwnThread> thread;
        std::shared_ptr<DeviceConnection> session;
        std::lock_guard lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) return;
        if ((session = it->second.session.lock())) {
            auto ex = session->conn.get_executor();
            boost::asio::post(ex, [s = std::move(session)] { s->peerGone(); });
        }
        if ((thread = it->second.thread.lock()) && thread->busy())
            pending_.push_back({id, Clock::now() + std::chrono::milliseconds(graceMs.load())});
    }

    platform::HangupPoller poller_;
    std::mutex mu_;
    std::unordered_map<uint64_t, Entry> watched_;  // guarded by mu_
    uint64_t lastId_ = 0;                          // guarded by mu_
    // The thread's own: sessions whose thread was busy when their client went.
    std::vector<Grace> pending_;
    std::thread thread_;
};

namespace {

// The watch the service runs, if any: what a new session is watched in.
// Never destroyed, so that a session's thread that asks for it as the
// process's statics go finds it; what it points to has its own lifetime.
struct Current {
    std::mutex mu;
    std::shared_ptr<HangupWatch::Watch> watch;  // guarded by mu

    // The running watch, started when there is none (under mu); null when it
    // cannot be, logged.
    std::shared_ptr<HangupWatch::Watch> running() {
        if (!watch) watch = HangupWatch::Watch::make();
        if (!watch) logLine("Cannot watch clients for their hang-up");
        return watch;
    }
};

Current& current() {
    static Current* c = new Current;
    return *c;
}

}  // namespace

void HangupWatch::setGrace(std::chrono::milliseconds grace) {
    graceMs.store(grace.count());
}

void HangupWatch::start() {
    Current& c = current();
    std::lock_guard lock(c.mu);
    c.running();
}

void HangupWatch::stop() {
    std::shared_ptr<Watch> w;
    {
        Current& c = current();
        std::lock_guard lock(c.mu);
        w = std::move(c.watch);
    }
    // Outside the lock: the thread may be posting to a session meanwhile.
    if (w) w->stop();
}

HangupWatch::Ticket HangupWatch::watch(platform::NativeSocket socket,
                                       std::weak_ptr<DeviceConnection> session,
                                       std::weak_ptr<OwnThread> thread) {
    std::shared_ptr<Watch> w;
    {
        Current& c = current();
        std::lock_guard lock(c.mu);
        w = c.running();
    }
    if (!w) return {};
    const uint64_t id = w->add(socket, std::move(session), std::move(thread));
    if (id == 0) return {};
    return {std::move(w), id};
}

void HangupWatch::forget(Ticket& ticket, platform::NativeSocket socket) {
    if (!ticket.watch) return;
    // The ticket is emptied before its watch may go with it.
    Ticket t = std::move(ticket);
    ticket = {};
    t.watch->remove(t.id, socket);
}

}  // namespace corvane::connection
