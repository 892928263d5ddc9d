#include "readers/reader_table.h"

namespace corvane::readers {

Reader* ReaderTable::find(const std::string& alias) {
    std::lock_guard lock(mu_);
    auto it = readers_.find(alias);
    return it == readers_.end() ? nullptr : &it->second;
}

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
    gone.swap(readers_);
    return gone;
}

void ReaderTable::markCard(const std::string& alias, bool open) {
    std::lock_guard lock(mu_);
    if (auto it = readers_.find(alias); it != readers_.end()) it->second.ActiveCard = open;
    cardStates_[alias] = open;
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
        return Attached{alias, state != cardStates_.end() && state->second};
    }
    return std::nullopt;
}

}  // namespace corvane::readers
