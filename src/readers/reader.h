#pragma once
// One entry of a connection's reader table.
#include <chrono>
#include <string>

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
    // The card handle. In real mode opened, used and released on the
    // connection's PC/SC worker only; an entry holding one is destroyed there.
    pcsc::Card scardCard;
    // A transaction begun through scardCard is held: since when, and when
    // the card last answered in it.
    bool inTransaction = false;
    std::chrono::steady_clock::time_point transactionBegun, lastExchange;
    // Why the service ended the entry's last transaction itself; told by the
    // next EndTransaction.
    std::string transactionEnded;
};

}  // namespace corvane::readers
