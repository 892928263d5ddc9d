#pragma once
// Open client connections (HTTP and WebSocket) against the service's cap: a
// connection holds a slot from its accept until its socket is closed.
#include <atomic>
#include <cstddef>
#include <optional>

namespace corvane {

class ConnectionSlot {
public:
    // A slot, or nullopt when the cap is reached.
    static std::optional<ConnectionSlot> take();
    static std::size_t open();
    // Start-up sets the cap before the first accept.
    static void setCap(std::size_t cap);
    static std::size_t cap();

    ConnectionSlot(ConnectionSlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
    ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

private:
    ConnectionSlot() = default;
    bool held_ = true;
};

}  // namespace corvane
