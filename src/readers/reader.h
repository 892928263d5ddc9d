#pragma once
// One entry of a connection's reader table.
#include <cstdint>
#include <string>
#include <vector>

#include "pcsc/pcsc.h"

namespace corvane::readers {

struct Reader {
    std::string Alias;
    std::string DeviceType;
    std::string DeviceName;
    bool IsConnected = false;
    bool ActiveCard = false;
    std::string CardContext;
    std::string CardType;
    const pcsc::Context* scardCtx = nullptr;  // the connection's context in real mode
    pcsc::Card scardCard;                     // released with the entry
    std::vector<uint8_t> cardATR;
};

}  // namespace corvane::readers
