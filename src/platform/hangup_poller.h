#pragma once
// Tells when the peers of connected sockets hang up (their FIN or RST), and
// of nothing else: a peer's data never wakes it. One thread waits; any thread
// adds and removes sockets meanwhile, and any thread may stop it. Each
// socket's hang-up is told once. On Linux an epoll instance, asked for
// EPOLLRDHUP alone, edge-triggered and once, and an eventfd for the stop.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_socket.h"

namespace corvane::platform {

class HangupPoller {
public:
    HangupPoller();
    ~HangupPoller();
    HangupPoller(const HangupPoller&) = delete;
    HangupPoller& operator=(const HangupPoller&) = delete;

    // False when the system gave none: nothing can be added.
    bool ok() const { return handle_ != -1 && stop_ != -1; }
    // Watches socket, whose hang-up is told with key (any but the largest
    // std::uint64_t, which is the poller's own); false when it cannot be
    // watched.
    bool add(NativeSocket socket, std::uint64_t key);
    // Before the socket is closed, so that its number, once another socket's,
    // is not watched for it. A wait under way may still tell of its key.
    void remove(NativeSocket socket);

    struct Gone {
        std::vector<std::uint64_t> keys;  // the sockets whose peers hung up
        std::string error;                // why the wait itself failed; "" when it did not
        bool stopped = false;             // stop() was called: no wait waits any more
    };
    // Waits until peers hang up, or for as long as within (nullopt: no
    // limit); no keys when the time is up or the wait was interrupted.
    Gone wait(std::optional<std::chrono::milliseconds> within);
    // Wakes the wait under way, if any, and every later one at once, with
    // stopped. From any thread.
    void stop();

private:
    std::intptr_t handle_ = -1;
    std::intptr_t stop_ = -1;
};

}  // namespace corvane::platform
