#include "common/connection_slots.h"

namespace corvane {

namespace {
std::atomic<std::size_t> openCount{0};
std::size_t capValue = 16384;
}  // namespace

std::optional<ConnectionSlot> ConnectionSlot::take() {
    std::size_t n = openCount.load();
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

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
        if (held_) openCount.fetch_sub(1);
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() {
    if (held_) openCount.fetch_sub(1);
}

}  // namespace corvane
