#include "common/connection_slots.h"

#include <mutex>
#include <unordered_map>

namespace corvane {

namespace {
std::atomic<std::size_t> openCount{0};
std::size_t capValue = 16384;

// Only groups with members have an entry, so the map never holds more
// entries than there are open connections.
std::mutex groupsMu;
std::unordered_map<std::string, std::size_t> groups;
}  // namespace

std::optional<ConnectionSlot> ConnectionSlot::take() {
    std::size_t n = openCount.load();
    // A failed exchange reloads n, so the cap is tested again and two threads cannot both take the
    // last slot.
    while (n < capValue)
        if (openCount.compare_exchange_weak(n, n + 1)) return ConnectionSlot();
    return std::nullopt;
}

std::size_t ConnectionSlot::open() {
    return openCount.load();
}
void ConnectionSlot::setCap(std::size_t cap) {
    capValue = cap;
}
std::size_t ConnectionSlot::cap() {
    return capValue;
}

bool ConnectionSlot::joinGroup(std::string_view key, std::size_t cap) {
    if (!held_ || group_) return false;
    std::lock_guard lock(groupsMu);
    auto it = groups.find(std::string(key));
    if (it == groups.end()) {
        if (cap == 0) return false;
        it = groups.emplace(std::string(key), 0).first;
    }
    if (it->second >= cap) return false;
    ++it->second;
    // Rehashing an unordered_map does not move its elements, so the pointer holds until the entry
    // is erased.
    group_ = &*it;
    return true;
}

void ConnectionSlot::release() {
    if (group_) {
        std::lock_guard lock(groupsMu);
        // Finds the iterator first, because the key lives inside the entry being erased.
        if (--group_->second == 0) groups.erase(groups.find(group_->first));
        group_ = nullptr;
    }
    if (held_) openCount.fetch_sub(1);
    held_ = false;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
        release();
        held_ = std::exchange(o.held_, false);
        group_ = std::exchange(o.group_, nullptr);
        logQuota_ = std::move(o.logQuota_);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() {
    release();
}

}  // namespace corvane
