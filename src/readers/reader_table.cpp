#include "readers/reader_table.h"

namespace corvane::readers {

Reader* ReaderTable::find(const std::string& alias) {
    std::lock_guard lock(mu_);
    auto it = readers_.find(alias);
    return it == readers_.end() ? nullptr : &it->second;
}

// A new alias first gets an empty Reader, so the swap leaves either that or the replaced entry in
// entry for the caller.
Reader ReaderTable::attach(const std::string& alias, Reader entry) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = readers_.try_emplace(alias);
    std::swap(it->second, entry);
    return entry;
}

std::optional<Reader> ReaderTable::detach(const std::string& alias) {
    std::lock_guard lock(mu_);
    auto it = readers_.find(alias);
    if (it == readers_.end()) return std::nullopt;
    std::optional<Reader> gone(std::move(it->second));
    readers_.erase(it);
    return gone;
}

std::map<std::string, Reader> ReaderTable::detachAll() {
    std::map<std::string, Reader> gone;
    std::lock_guard lock(mu_);
    // The swap only exchanges the maps; the entries and their card handles are destroyed by the
    // caller, after the lock.
    gone.swap(readers_);
    return gone;
}

void ReaderTable::markCard(const std::string& alias, bool open) {
    std::lock_guard lock(mu_);
    if (auto it = readers_.find(alias); it != readers_.end()) it->second.ActiveCard = open;
    auto state = cardStates_.find(alias);
    if (state != cardStates_.end()) {
        state->second = open;
        return;
    }
    // A closed state reads the same as none.
    if (!open) return;
    // Makes room by dropping one state without an entry: the first closed one in alias order, or
    // else the first open one. With a open, b closed and c closed, b goes. When each state has an
    // entry nothing is dropped and the map grows past the bound.
    if (cardStates_.size() >= stateBound_) {
        auto victim = cardStates_.end();
        for (auto it = cardStates_.begin(); it != cardStates_.end(); ++it) {
            if (readers_.count(it->first)) continue;
            if (victim == cardStates_.end() || (victim->second && !it->second)) victim = it;
        }
        if (victim != cardStates_.end()) cardStates_.erase(victim);
    }
    cardStates_.emplace(alias, open);
}

std::size_t ReaderTable::size() {
    std::lock_guard lock(mu_);
    return readers_.size();
}

std::size_t ReaderTable::openHandles() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [alias, entry] : readers_) n += entry.scardCard.valid();
    return n;
}

std::string ReaderTable::transactionOn(const std::string& deviceName, const std::string& except) {
    std::lock_guard lock(mu_);
    for (const auto& [alias, entry] : readers_)
        if (alias != except && entry.transaction.held && entry.DeviceName == deviceName)
            return alias;
    return {};
}

std::vector<std::string> ReaderTable::inTransaction() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [alias, entry] : readers_)
        if (entry.transaction.held) out.push_back(alias);
    return out;
}

bool ReaderTable::cardOpen(const std::string& alias) {
    std::lock_guard lock(mu_);
    auto it = cardStates_.find(alias);
    return it != cardStates_.end() && it->second;
}

std::optional<ReaderTable::Attached> ReaderTable::firstAttached() {
    std::lock_guard lock(mu_);
    for (const auto& [alias, entry] : readers_) {
        if (!entry.IsConnected) continue;
        auto state = cardStates_.find(alias);
        // An alias without a recorded state counts as closed.
        return Attached{alias, state != cardStates_.end() && state->second};
    }
    return std::nullopt;
}

}  // namespace corvane::readers
