#pragma once
// The method table: one row per RPC method, and the dispatch that reads it.
// A new method is one row and one handler.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/rpc.h"
#include "readers/reader_table.h"

namespace corvane::readers {

// Where a handler runs.
enum class Runs {
    Inline,     // on the connection's I/O thread, at once
    Worker,     // on the connection's PC/SC worker (inline with the mock backend)
    Wait,       // on a PC/SC worker of its own, which CancelWait can cancel
    Reconnect,  // DisconnectFromCard inline, a pause on a timer, then ConnectToCard
    OnArrival,  // as soon as it is read, even while another request is being
                // answered; its answer still goes out in order
};

// What a request with too few arguments gets.
enum class Fallback { None, False, Empty, CardType, EmptyList, Null };

using Handler = Result (ReaderTable::*)(const connection::RPCMessage&);

struct MethodRow {
    std::string_view name;
    Handler handler;
    std::size_t args;   // arguments needed
    Fallback fallback;  // answered at once when fewer arrive
    Runs runs;
    // Writes the debug line of a short request, for the methods that have one.
    void (*onMissing)(std::size_t got);
};

// The row of a method name (exact, byte for byte), or nullptr.
const MethodRow* findMethod(std::string_view name);

// Every row, in table order: for what must list the methods (the protocol
// reference's test).
std::span<const MethodRow> methodTable();

// The answer to a request whose row runs inline (or is answered by its
// fallback or as unknown), or nullopt when it must go through HandleRPC.
std::optional<connection::RPCMessage> answerInline(ReaderTable& table,
                                                   const connection::RPCMessage& req,
                                                   const MethodRow* row);

// Answers one request by its row; resumes on the table's executor.
boost::asio::awaitable<connection::RPCMessage> HandleRPC(std::shared_ptr<ReaderTable> table,
                                                         connection::RPCMessage req,
                                                         const MethodRow* row);

// The response record for a request: its id, and the result or nothing.
connection::RPCMessage responseTo(const connection::RPCMessage& req, Result result);

}  // namespace corvane::readers
