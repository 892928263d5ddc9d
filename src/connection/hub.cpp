#include "connection/hub.h"

#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "connection/device_connection.h"

namespace corvane::connection {

Hub hub;

void Hub::registerDevice(const std::shared_ptr<DeviceConnection>& d) {
    std::unique_lock lock(mu);
    devices.insert(d);
}

void Hub::unregisterDevice(const std::shared_ptr<DeviceConnection>& d) {
    std::unique_lock lock(mu);
    if (devices.erase(d) == 0) return;
    --clientCount;
    if (ephemeral && devices.empty()) {
        logLine("All clients disconnected, exiting (ephemeral mode)");
        std::_Exit(0);
    }
}

int64_t Hub::clients() {
    std::shared_lock lock(mu);
    return clientCount;
}

}  // namespace corvane::connection
