#include "connection/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "connection/own_thread.h"

namespace corvane::connection {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::weak_ptr<DeviceConnection> session;
    std::weak_ptr<OwnThread> thread;
    bool givenUp = false;  // a socket may report its end more than once
};

struct Grace {
    uint64_t id;
    Clock::time_point until;
};

std::mutex mu;
int pollFd = -1;                              // guarded by mu until set
std::unordered_map<uint64_t, Entry> watched;  // guarded by mu
uint64_t lastId = 0;                          // guarded by mu
std::atomic<int64_t> graceMs{250};

// The watcher thread's own: sessions whose thread was busy when their client went.
std::vector<Grace> pending;

// Both run under mu, for the post above all: a session forgets its entry
// (taking mu) before its thread can end, so while the entry is there under
// mu, the session's io_context is alive and posting to it is safe.

void giveUp(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = watched.find(id);
    if (it == watched.end() || it->second.givenUp) return;  // it ended meanwhile
    auto thread = it->second.thread.lock();
    auto session = it->second.session.lock();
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
    std::lock_guard lock(mu);
    auto it = watched.find(id);
    if (it == watched.end()) return;
    if (auto session = it->second.session.lock()) {
        auto ex = session->conn.get_executor();
        boost::asio::post(ex, [s = std::move(session)] { s->peerGone(); });
    }
    if (auto thread = it->second.thread.lock(); thread && thread->busy())
        pending.push_back({id, Clock::now() + std::chrono::milliseconds(graceMs.load())});
}

void loop(int fd) {
    epoll_event events[64];
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            Clock::time_point first = pending.front().until;
            for (const Grace& g : pending) first = std::min(first, g.until);
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::max<int64_t>(0, left));
        }
        const int n = epoll_wait(fd, events, 64, timeout);
        if (n < 0 && errno != EINTR) {
            logf("Watching clients for their hang-up stopped: {}", std::strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) seen(events[i].data.u64);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i].until > now) {
                ++i;
                continue;
            }
            const uint64_t id = pending[i].id;
            pending[i] = pending.back();
            pending.pop_back();
            giveUp(id);
        }
    }
}

// The epoll instance, made with its thread on first use; -1 when either fails.
int instance() {
    if (pollFd >= 0) return pollFd;
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    try {
        std::thread([fd] { loop(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        return -1;
    }
    pollFd = fd;
    return fd;
}

}  // namespace

void HangupWatch::setGrace(std::chrono::milliseconds grace) {
    graceMs.store(grace.count());
}

void HangupWatch::start() {
    std::lock_guard lock(mu);
    if (instance() < 0) logLine("Cannot watch clients for their hang-up");
}

uint64_t HangupWatch::watch(int fd, std::weak_ptr<DeviceConnection> session,
                            std::weak_ptr<OwnThread> thread) {
    std::lock_guard lock(mu);
    const int ep = instance();
    if (ep < 0) {
        logLine("Cannot watch clients for their hang-up");
        return 0;
    }
    const uint64_t id = ++lastId;
    epoll_event ev{};
    // Edge-triggered and only for the hang-up: a client's data never wakes
    // the watcher.
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched.emplace(id, Entry{std::move(session), std::move(thread)});
    return id;
}

void HangupWatch::forget(uint64_t id, int fd) {
    if (id == 0) return;
    std::lock_guard lock(mu);
    watched.erase(id);
    if (pollFd >= 0 && fd >= 0) epoll_ctl(pollFd, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace corvane::connection
