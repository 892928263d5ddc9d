#include "readers/hold.h"

#include <algorithm>

#include <fmt/format.h>

#include "readers/client.h"
#include "readers/contexts.h"

namespace corvane::readers {

Hold::Clock::time_point Hold::due(std::chrono::milliseconds idle,
                                  std::chrono::milliseconds max) const {
    return held ? std::min(lastExchange + idle, since + max) : Clock::time_point::max();
}

std::string Hold::pastItsTime(Clock::time_point now, std::chrono::milliseconds idle,
                              std::chrono::milliseconds max, const char* one) const {
    if (!held) return {};
    if (now >= lastExchange + idle)
        return fmt::format("ended after {} ms without an exchange", idle.count());
    if (now >= since + max)
        return fmt::format("ended after {} ms, the longest {} may last", max.count(), one);
    return {};
}

OwnTransaction ownTransactionOn(Client& c, const std::string& reader,
                                const std::string& exceptAlias, uint32_t exceptHandle,
                                bool aliases) {
    OwnTransaction own;
    own.handle = c.contexts.shared->heldOn(reader, exceptHandle);
    if (aliases) own.alias = c.table.transactionOn(reader, exceptAlias);
    return own;
}

}  // namespace corvane::readers
