#pragma once
// What the presence waits share with the backends.
#include <cstddef>
#include <cstdint>

#include "connection/rpc.h"

namespace corvane::readers {

// The time limit of a wait in milliseconds; every value not above 0 means none.
int64_t waitTimeoutArg(const connection::RPCMessage& msg);

}  // namespace corvane::readers
