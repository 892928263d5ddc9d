#include "connection/hub.h"

#include <vector>

#include <boost/asio/post.hpp>

#include "connection/device_connection.h"

namespace corvane::connection {

Hub hub;

uint64_t Hub::nextNumber() {
    std::lock_guard lock(mu_);
    return admitted_++;
}

void Hub::add(const std::shared_ptr<DeviceConnection>& d, std::string group) {
    bool first;
    {
        std::lock_guard lock(mu_);
        first = devices_.emplace(d, std::move(group)).second && devices_.size() == 1;
    }
    if (first && onFirst) onFirst();
}

void Hub::remove(const std::shared_ptr<DeviceConnection>& d) {
    bool last;
    {
        std::lock_guard lock(mu_);
        last = devices_.erase(d) == 1 && devices_.empty();
    }
    if (last && onLast) onLast();
}

int64_t Hub::count() {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(devices_.size());
}

void Hub::closeAll(uint16_t code) {
    std::vector<std::shared_ptr<DeviceConnection>> all;
    {
        std::lock_guard lock(mu_);
        for (const auto& [d, group] : devices_) all.push_back(d);
    }
    for (const auto& d : all)
        boost::asio::post(d->conn.get_executor(), [d, code] {
            // The service is stopping: a client that does not answer the close
            // frame soon is not waited for.
            d->closeWith(code, std::chrono::milliseconds(200));
        });
}

std::size_t Hub::closeGroup(std::string_view group, uint16_t code, std::string reason) {
    std::vector<std::shared_ptr<DeviceConnection>> members;
    {
        std::lock_guard lock(mu_);
        for (const auto& [d, g] : devices_)
            if (g == group) members.push_back(d);
    }
    for (const auto& d : members)
        boost::asio::post(d->conn.get_executor(),
                          [d, code, reason] { d->closeWith(code, {}, reason); });
    return members.size();
}

void Hub::clear() {
    std::unordered_map<std::shared_ptr<DeviceConnection>, std::string> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(devices_);
    }
}

}  // namespace corvane::connection
