#include "platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::platform {

Wakeup::Wakeup() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void Wakeup::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

Waitable Wakeup::waitable() const {
    return {handle_, POLLIN};
}

void Wakeup::clear() {
    uint64_t n;
    [[maybe_unused]] ssize_t got = ::read(static_cast<int>(handle_), &n, sizeof n);
}

Woken waitFor(std::span<const Waitable> on, std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[32];
    const std::size_t n = std::min<std::size_t>(on.size(), 32);
    for (std::size_t i = 0; i < n; ++i)
        fds[i] = {static_cast<int>(on[i].handle), static_cast<short>(on[i].events), 0};
    const int ms =
        timeout ? static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT32_MAX)) : -1;
    Woken out;
    if (::poll(fds, n, ms) < 0) {
        if (errno != EINTR) out.error = std::strerror(errno);
        return out;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (fds[i].fd >= 0 && fds[i].revents != 0) out.ready |= 1u << i;
    return out;
}

}  // namespace corvane::platform
