#include "connection/hub.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "connection/device_connection.h"

namespace corvane::connection {

Hub hub;

void Hub::registerDevice(const std::shared_ptr<DeviceConnection>& d) {
    std::unique_lock lock(mu);
    devices.insert(d);
    idleClock(false);
}

void Hub::unregisterDevice(const std::shared_ptr<DeviceConnection>& d) {
    std::unique_lock lock(mu);
    if (devices.erase(d) == 0) return;
    --clientCount;
    if (ephemeral && devices.empty()) {
        logLine("All clients disconnected, exiting (ephemeral mode)");
        std::_Exit(0);
    }
    if (devices.empty()) idleClock(true);
}

void Hub::startIdleClock(const boost::asio::any_io_executor& ex) {
    if (!ephemeral || idleTimeoutNs <= 0) return;
    std::unique_lock lock(mu);
    idleTimer_ = std::make_shared<boost::asio::steady_timer>(ex);
    if (devices.empty()) idleClock(true);
}

// Runs or stops the idle clock, on the timer's own executor.
void Hub::idleClock(bool run) {
    if (!idleTimer_) return;
    boost::asio::post(idleTimer_->get_executor(), [timer = idleTimer_, run, ns = idleTimeoutNs] {
        if (!run) {
            timer->cancel();
            return;
        }
        timer->expires_after(std::chrono::nanoseconds(ns));
        timer->async_wait([](boost::system::error_code ec) {
            if (ec) return;
            // A client may have come just now: its admission cancels the
            // clock after taking mu, so check under it.
            std::unique_lock lock(hub.mu);
            if (!hub.devices.empty()) return;
            logLine("Idle timeout reached, exiting");
            std::_Exit(0);
        });
    });
}

void Hub::closeAll(uint16_t code) {
    std::shared_lock lock(mu);
    for (const auto& d : devices)
        boost::asio::post(d->conn.get_executor(), [d, code] {
            // The service is stopping: a client that does not answer the close
            // frame soon is not waited for.
            d->closeWith(code, std::chrono::milliseconds(200));
        });
}

int64_t Hub::clients() {
    std::shared_lock lock(mu);
    return clientCount;
}

}  // namespace corvane::connection
