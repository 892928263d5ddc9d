#pragma once
// Open client connections (HTTP and WebSocket) against the service's cap: a
// connection holds a slot from its accept until its socket is closed. A slot
// may also count in one group (the WebSocket sessions of one origin), so
// that no group holds every slot; and it carries the share of the log of the
// peer its last request came from, which a WebSocket session keeps.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace corvane {

class ConnectionSlot {
public:
    // A slot, or nullopt when the cap is reached.
    static std::optional<ConnectionSlot> take();
    static std::size_t open();
    // Start-up sets the cap before the first accept.
    static void setCap(std::size_t cap);
    static std::size_t cap();

    // Counts this slot in the group key unless the group already holds cap
    // slots (then false, and nothing changes). A slot joins one group at
    // most; it leaves it when it goes.
    bool joinGroup(std::string_view key, std::size_t cap);

    // The quota of the lines written on behalf of the connection.
    const LogQuota& logQuota() const { return logQuota_; }
    void setLogQuota(LogQuota q) { logQuota_ = std::move(q); }

    ConnectionSlot(ConnectionSlot&& o) noexcept
        : held_(std::exchange(o.held_, false)),
          group_(std::exchange(o.group_, nullptr)),
          logQuota_(std::move(o.logQuota_)) {}
    ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

private:
    ConnectionSlot() = default;
    void release();
    bool held_ = true;
    // The group's entry (its key and count), stable while it has members.
    std::pair<const std::string, std::size_t>* group_ = nullptr;
    LogQuota logQuota_;
};

}  // namespace corvane
