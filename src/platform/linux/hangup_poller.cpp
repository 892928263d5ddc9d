#include "platform/hangup_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace corvane::platform {

namespace {

// The stop's key, which no socket may have (see add).
constexpr std::uint64_t kStopKey = std::numeric_limits<std::uint64_t>::max();

}  // namespace

HangupPoller::HangupPoller()
    : handle_(::epoll_create1(EPOLL_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (handle_ < 0 || stop_ < 0) return;
    // Level-triggered: once stopped, every wait after returns at once too.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopKey;
    if (::epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_ADD, static_cast<int>(stop_), &ev) != 0) {
        ::close(static_cast<int>(stop_));
        stop_ = -1;
    }
}

HangupPoller::~HangupPoller() {
    if (stop_ >= 0) ::close(static_cast<int>(stop_));
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool HangupPoller::add(NativeSocket socket, std::uint64_t key) {
    if (!ok() || socket < 0 || socket == stop_ || key == kStopKey) return false;
    epoll_event ev{};
    // Only the hang-up, edge-triggered: a peer's data never wakes the waiter.
    // Once: a peer that shuts its side and then resets is told of once.
    ev.events = EPOLLRDHUP | EPOLLET | EPOLLONESHOT;
    ev.data.u64 = key;
    return ::epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_ADD, socket, &ev) == 0;
}

void HangupPoller::remove(NativeSocket socket) {
    if (ok() && socket >= 0 && socket != stop_)
        ::epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_DEL, socket, nullptr);
}

void HangupPoller::stop() {
    if (stop_ < 0) return;
    const std::uint64_t one = 1;
    // Only fails when the counter is full, which is stopped all the same.
    [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(stop_), &one, sizeof one);
}

HangupPoller::Gone HangupPoller::wait(std::optional<std::chrono::milliseconds> within) {
    Gone out;
    if (!ok()) {
        out.error = "no poller";
        return out;
    }
    epoll_event events[64];
    const int ms =
        within ? static_cast<int>(std::clamp<int64_t>(within->count(), 0, INT32_MAX)) : -1;
    const int n = ::epoll_wait(static_cast<int>(handle_), events, 64, ms);
    if (n < 0) {
        if (errno != EINTR) out.error = std::strerror(errno);
        return out;
    }
    out.keys.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // By value: epoll_event is packed, its key not aligned for a reference.
        const std::uint64_t key = events[i].data.u64;
        if (key == kStopKey)
            out.stopped = true;
        else
            out.keys.push_back(key);
    }
    return out;
}

}  // namespace corvane::platform
