#pragma once
// The registry of live WebSocket connections, one for the process. It counts
// them, numbers them, asks them all to close, and tells the service when the
// first one has come and the last one has gone; what follows (the ephemeral
// exit, the idle clock) is the service's to decide.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace corvane::connection {

struct DeviceConnection;

class Hub {
public:
    // Called on the thread that added the first or removed the last
    // connection, with no lock held; set before the first connection.
    // Calls for two quick changes may arrive in either order: the service
    // checks count() where it matters.
    std::function<void()> onFirst;
    std::function<void()> onLast;

    // The number for a new connection's id: admissions since start.
    uint64_t nextNumber();

    void add(const std::shared_ptr<DeviceConnection>& d);
    // Removing one that is not (or no longer) registered changes nothing.
    void remove(const std::shared_ptr<DeviceConnection>& d);
    // Connections registered now.
    int64_t count();

    // Asks every connection to close with code (1001 when the service stops).
    void closeAll(uint16_t code);
    // Forgets every connection without a word, for a service that is gone.
    void clear();

private:
    std::mutex mu_;  // guards devices_; never held while a connection is called
    std::unordered_set<std::shared_ptr<DeviceConnection>> devices_;
    uint64_t admitted_ = 0;
};

extern Hub hub;

}  // namespace corvane::connection
