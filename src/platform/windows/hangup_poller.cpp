#include "platform/hangup_poller.h"

// Not yet on Windows: no poller (ok() is false), so the hang-up watch logs
// that it cannot watch and sessions go on unwatched.

namespace corvane::platform {

HangupPoller::HangupPoller() = default;
HangupPoller::~HangupPoller() = default;

bool HangupPoller::add(NativeSocket, std::uint64_t) {
    return false;
}

void HangupPoller::remove(NativeSocket) {}

void HangupPoller::stop() {}

HangupPoller::Gone HangupPoller::wait(std::optional<std::chrono::milliseconds>) {
    Gone out;
    out.error = "not available on this system yet";
    return out;
}

}  // namespace corvane::platform
