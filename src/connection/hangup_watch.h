#pragma once
// Notices that a client has gone (its FIN or RST) while its session cannot
// read: its read-ahead is full, or its thread is inside a PC/SC call that has
// not returned (behind another program's transaction, say). One thread for
// the process sleeps on every session's socket (platform::HangupPoller),
// asking only for the peer's hang-up: nothing wakes it while clients stay.
//
// A session that is not reading is told at once (peerGone, on its own
// thread). A session whose own thread is still inside a call a little later
// is given up: it leaves the hub, its place in the context budget goes back
// (within the bound of abandoned threads) and the thread tidies up the rest
// once its call returns.
//
// The watch is an object with its poller, its entries and its thread; the
// service starts it and stops it (the thread joined) as it ends. A session
// holds the watch it is in, so that one whose thread ends after the stop (a
// written-off call that returns as the process ends) forgets its entry in a
// watch that is still there.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/native_socket.h"

namespace corvane::connection {

struct DeviceConnection;
class OwnThread;

class HangupWatch {
public:
    // How long a session's thread may stay inside its call once its client
    // has gone.
    static void setGrace(std::chrono::milliseconds grace);
    // Starts the watch and its thread now rather than with the first session.
    static void start();
    // Stops the watch's thread and waits for it to end. Sessions watched
    // until now are told of nothing more; the next start or watch starts a
    // new watch.
    static void stop();

    class Watch;
    // A session's place in a watch; empty when it is not watched.
    struct Ticket {
        std::shared_ptr<Watch> watch;
        uint64_t id = 0;
    };
    // Watches socket for the session; an empty ticket when it cannot be
    // watched (logged). The thread is the session's own, or null.
    static Ticket watch(platform::NativeSocket socket, std::weak_ptr<DeviceConnection> session,
                        std::weak_ptr<OwnThread> thread);
    // Before the session closes its socket (kNoSocket: it is not closed here
    // and is not the watch's any more). Empties the ticket.
    static void forget(Ticket& ticket, platform::NativeSocket socket);
};

}  // namespace corvane::connection
