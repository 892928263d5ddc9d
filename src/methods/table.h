#pragma once
// The method table: one row per RPC method, found by its exact name.
#include <cstddef>
#include <span>
#include <string_view>

#include "readers/calls.h"
#include "rpc/message.h"

namespace corvane::readers {
struct Client;
}

namespace corvane::methods {

// What a request with too few arguments gets.
enum class Fallback { None, False, Empty, CardType, EmptyList, Null };

using Handler = rpc::Result (*)(readers::Client&, const rpc::RPCMessage&);

struct MethodRow {
    std::string_view name;
    Handler handler;
    std::size_t args;   // arguments needed
    Fallback fallback;  // answered at once when fewer arrive
    readers::Runs runs;
    // Writes the debug line of a short request, for the methods that have one.
    void (*onMissing)(std::size_t got);
};

// The row of a method name (exact, byte for byte), or nullptr.
const MethodRow* findMethod(std::string_view name);

// Every row, in table order: for what must list the methods (the protocol
// reference's test).
std::span<const MethodRow> methodTable();

rpc::Result fallbackValue(Fallback f);

}  // namespace corvane::methods
