/*
 * Counts handles by reader name under one mutex. take() raises the count and the ticket's
 * destructor lowers it once its last owner lets go, so the counter must outlive its tickets.
 */
#include "readers/handle_count.h"

namespace corvane::readers {

struct ReaderHandleCount::Ticket {
    ReaderHandleCount* owner = nullptr;
    std::string reader;
    ~Ticket() {
        std::lock_guard lock(owner->mu_);
        auto it = owner->counts_.find(reader);
        if (it != owner->counts_.end() && --it->second == 0) owner->counts_.erase(it);
    }
};

std::shared_ptr<void> ReaderHandleCount::take(const std::string& reader, std::size_t bound,
                                              bool force) {
    {
        std::lock_guard lock(mu_);
        auto [it, added] = counts_.try_emplace(reader, 0);
        if (it->second >= bound && !force) {
            // With a bound of 0 the entry just added goes again, leaving no zero count.
            if (added) counts_.erase(it);
            return nullptr;
        }
        ++it->second;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->owner = this;
    ticket->reader = reader;
    return ticket;
}

}  // namespace corvane::readers
