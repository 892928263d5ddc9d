#pragma once
// Notices that a client has gone (its FIN or RST) while its session cannot
// read: its read-ahead is full, or its thread is inside a PC/SC call that has
// not returned (behind another program's transaction, say). One thread for
// the process sleeps in epoll_wait on every session's socket, asking only
// for the peer's hang-up: nothing wakes it while clients stay.
//
// A session that is not reading is told at once (peerGone, on its own
// thread). A session whose own thread is still inside a call a little later
// is given up: it leaves the hub, its place in the context budget goes back
// (within the bound of abandoned threads) and the thread tidies up the rest
// once its call returns.
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::connection {

struct DeviceConnection;
class OwnThread;

class HangupWatch {
public:
    // How long a session's own thread may stay inside a call after its
    // client has gone, before it is given up.
    static void setGrace(std::chrono::milliseconds grace);
    // Starts the watch's thread now rather than with the first session.
    static void start();

    // Watches fd for the session; 0 when it cannot be watched (logged). The
    // thread is the session's own, or null.
    static uint64_t watch(int fd, std::weak_ptr<DeviceConnection> session,
                          std::weak_ptr<OwnThread> thread);
    // Before the session closes its socket.
    static void forget(uint64_t id, int fd);
};

}  // namespace corvane::connection
