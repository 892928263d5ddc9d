#pragma once
// The registry of live WebSocket connections, one for the process. It counts
// them, numbers them, asks them all to close, and tells the service when the
// first one has come and the last one has gone; what follows (the ephemeral
// exit, the idle clock) is the service's to decide.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::connection {

struct DeviceConnection;
class LoopGate;
class OwnThread;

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

    // group: the origin group the session counts in (http::originGroup).
    void add(const std::shared_ptr<DeviceConnection>& d, std::string group = {});
    // Removing one that is not (or no longer) registered changes nothing.
    void remove(const std::shared_ptr<DeviceConnection>& d);
    // Connections registered now.
    int64_t count();

    // Asks every connection to close with code (1001 when the service stops).
    void closeAll(uint16_t code);
    // For the connections whose own thread is inside a card call: the close
    // frame with code goes out now, from here (DeviceConnection::closeWhileBusy).
    // How many were closed so.
    std::size_t closeBusy(uint16_t code);
    // Asks the connections of one origin group to close with code and
    // reason; how many.
    std::size_t closeGroup(std::string_view group, uint16_t code, std::string reason = {});
    // Forgets every connection without a word, for a service that is gone.
    void clear();

private:
    // A session is held weakly, and reached through its gate: it is only
    // ever held, and so ended, on its own thread.
    struct Entry {
        std::weak_ptr<DeviceConnection> session;
        std::shared_ptr<LoopGate> gate;
        std::weak_ptr<OwnThread> thread;
        std::string group;
    };
    std::vector<Entry> entries(std::string_view group, bool all);
    std::mutex mu_;  // guards devices_; never held while a connection is called
    std::unordered_map<const DeviceConnection*, Entry> devices_;
    uint64_t admitted_ = 0;
};

extern Hub hub;

}  // namespace corvane::connection
