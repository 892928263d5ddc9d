#pragma once
// What start-up decided, in one record handed down to each part that needs
// it: the mode, who may connect, the reader index and the limits. Filled
// before the service runs and never changed afterwards, so it is read
// without a lock; the service owns it and outlives every reader of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/limits.h"

namespace corvane {

// An index within a list of n: index itself when it lies inside, else 0.
inline int64_t clampIndex(int64_t index, std::size_t n) {
    return index >= 0 && index < static_cast<int64_t>(n) ? index : 0;
}

// Which readers the service reaches: PC/SC's; the mock readers, which need
// no hardware; or the simulated readers of a card script (-mock-cards),
// which is mock mode on the script's readers.
enum class Mode : uint8_t { Pcsc, Mock, CardScript };

struct Settings {
    Mode mode = Mode::Pcsc;
    // Empty: "/ws" asks for no token.
    std::string token;
    // Origins admitted besides loopback pages; "*" admits any.
    std::vector<std::string> allowedOrigins;
    // The user's origin store (consent/store.h); empty: none, and no page
    // is asked about (only loopback pages and allowedOrigins are admitted).
    std::string originStore;
    // The session bus the user is asked through; empty: the user's own.
    std::string sessionBus;
    // Reader control codes allowed besides the feature query and the
    // features the reader reports (-allow-control).
    std::vector<uint32_t> allowedControlCodes;
    bool ephemeral = false;
    int64_t idleTimeoutNs = 300'000'000'000;
    // The reader "ConnectToReader" picks; -1, like any index outside the
    // list, picks the first.
    int64_t readerIndex = -1;
    Limits limits;

    // Either kind of mock readers: no PC/SC service is reached.
    bool mock() const { return mode != Mode::Pcsc; }
    // The reader "ConnectToReader" picks from a list of n.
    int64_t readerIndexIn(std::size_t n) const { return clampIndex(readerIndex, n); }
};

}  // namespace corvane
