#include "platform/hangup_poller.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <winsock2.h>

#include "platform/windows/errors.h"

namespace corvane::platform {

// Each socket's FD_CLOSE (a FIN or a reset, never its data) sets one event
// (WSAEventSelect), a second one wakes the wait when the poller stops. The
// wait then reads the network events of each socket to see whose peer went:
// a wake costs a look at every socket, and comes only with a hang-up. A FIN
// is told once the data before it has been read (Windows records FD_CLOSE
// so); a reset at once. WSAPoll's POLLHUP, which Wine gives for a reset
// alone, would tell no more. handle_ holds the state, stop_ is 0 once it is
// made.
namespace {

// The stop's key, which no socket may have (see add).
constexpr std::uint64_t kStopKey = std::numeric_limits<std::uint64_t>::max();

struct State {
    WSAEVENT hangup = WSA_INVALID_EVENT;  // manual-reset: a socket's FD_CLOSE
    HANDLE wake = nullptr;                // manual-reset: stopped
    std::mutex mu;
    std::map<SOCKET, std::uint64_t> sockets;  // under mu
    bool stopped = false;                     // under mu
    ~State() {
        if (hangup != WSA_INVALID_EVENT) WSACloseEvent(hangup);
        if (wake) CloseHandle(wake);
    }
};

State* stateOf(std::intptr_t handle) {
    return reinterpret_cast<State*>(handle);
}

}  // namespace

HangupPoller::HangupPoller() {
    auto s = std::make_unique<State>();
    s->hangup = WSACreateEvent();
    s->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s->hangup == WSA_INVALID_EVENT || !s->wake) return;
    handle_ = reinterpret_cast<std::intptr_t>(s.release());
    stop_ = 0;
}

HangupPoller::~HangupPoller() {
    State* s = stateOf(handle_);
    if (!s) return;
    for (const auto& [socket, key] : s->sockets) WSAEventSelect(socket, nullptr, 0);
    delete s;
}

bool HangupPoller::add(NativeSocket socket, std::uint64_t key) {
    if (!ok() || socket == kNoSocket || key == kStopKey) return false;
    State& s = *stateOf(handle_);
    std::lock_guard lock(s.mu);
    if (s.sockets.count(static_cast<SOCKET>(socket))) return false;
    // A peer that went before is told of too: the event is set at once.
    if (WSAEventSelect(static_cast<SOCKET>(socket), s.hangup, FD_CLOSE) != 0) return false;
    s.sockets.emplace(static_cast<SOCKET>(socket), key);
    return true;
}

void HangupPoller::remove(NativeSocket socket) {
    if (!ok()) return;
    State& s = *stateOf(handle_);
    std::lock_guard lock(s.mu);
    // The wait looks only at the sockets still here: it needs no wake.
    if (s.sockets.erase(static_cast<SOCKET>(socket)) == 0) return;
    WSAEventSelect(static_cast<SOCKET>(socket), nullptr, 0);
}

void HangupPoller::stop() {
    if (!ok()) return;
    State& s = *stateOf(handle_);
    std::lock_guard lock(s.mu);
    s.stopped = true;
    SetEvent(s.wake);
}

HangupPoller::Gone HangupPoller::wait(std::optional<std::chrono::milliseconds> within) {
    Gone out;
    if (!ok()) {
        out.error = "no poller";
        return out;
    }
    State& s = *stateOf(handle_);
    const HANDLE on[] = {s.hangup, s.wake};
    // Below INFINITE, the largest DWORD.
    const DWORD ms =
        within ? static_cast<DWORD>(std::clamp<std::int64_t>(within->count(), 0, 0x7fffffff))
               : INFINITE;
    const DWORD r = WaitForMultipleObjects(2, on, FALSE, ms);
    if (r == WAIT_FAILED) {
        out.error = windows::errorText(GetLastError());
        return out;
    }
    std::lock_guard lock(s.mu);
    // Once stopped, every wait returns at once: the wake stays set.
    out.stopped = s.stopped;
    if (r == WAIT_TIMEOUT || WaitForSingleObject(s.hangup, 0) != WAIT_OBJECT_0) return out;
    // Reset before the look: a hang-up that comes during it sets it again.
    WSAResetEvent(s.hangup);
    for (auto it = s.sockets.begin(); it != s.sockets.end();) {
        WSANETWORKEVENTS events{};
        if (WSAEnumNetworkEvents(it->first, nullptr, &events) != 0 ||
            !(events.lNetworkEvents & FD_CLOSE)) {
            ++it;
            continue;
        }
        // Told once: the socket is no longer watched.
        out.keys.push_back(it->second);
        WSAEventSelect(it->first, nullptr, 0);
        it = s.sockets.erase(it);
    }
    return out;
}

}  // namespace corvane::platform
