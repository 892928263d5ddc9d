#include "connection/hub.h"

#include <vector>

#include <boost/asio/post.hpp>

#include "connection/device_connection.h"
#include "connection/own_thread.h"

namespace corvane::connection {

Hub hub;

uint64_t Hub::nextNumber() {
    std::lock_guard lock(mu_);
    return admitted_++;
}

void Hub::add(const std::shared_ptr<DeviceConnection>& d, std::string group) {
    d->setGroup(group);
    bool first;
    {
        std::lock_guard lock(mu_);
        first = devices_.emplace(d.get(), Entry{d, d->gate(), d->ownThread(), std::move(group)})
                    .second &&
                devices_.size() == 1;
    }
    if (first && onFirst) onFirst();
}

void Hub::remove(const std::shared_ptr<DeviceConnection>& d) {
    bool last;
    {
        std::lock_guard lock(mu_);
        last = devices_.erase(d.get()) == 1 && devices_.empty();
    }
    if (last && onLast) onLast();
}

int64_t Hub::count() {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(devices_.size());
}

std::vector<Hub::Entry> Hub::entries(std::string_view group, bool all) {
    std::vector<Entry> out;
    std::lock_guard lock(mu_);
    for (const auto& [d, e] : devices_)
        if (all || e.group == group) out.push_back(e);
    return out;
}

void Hub::closeAll(uint16_t code) {
    for (const auto& e : entries({}, true))
        e.gate->post([weak = e.session, code] {
            // The service is stopping: a client that does not answer the close
            // frame soon is not waited for.
            if (auto d = weak.lock()) d->closeWith(code, std::chrono::milliseconds(200));
        });
}

std::size_t Hub::closeBusy(uint16_t code) {
    std::size_t n = 0;
    for (const auto& e : entries({}, true)) {
        auto thread = e.thread.lock();
        if (!thread) continue;
        // While busy the thread holds the session; it is not ended meanwhile.
        thread->whileBusy([&] {
            if (auto d = e.session.lock()) n += d->closeWhileBusy(code);
        });
    }
    return n;
}

std::size_t Hub::closeGroup(std::string_view group, uint16_t code, std::string reason) {
    const std::vector<Entry> members = entries(group, false);
    for (const auto& e : members)
        e.gate->post([weak = e.session, code, reason] {
            if (auto d = weak.lock()) d->closeWith(code, {}, reason);
        });
    return members.size();
}

void Hub::clear() {
    std::unordered_map<const DeviceConnection*, Entry> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(devices_);
    }
}

}  // namespace corvane::connection
