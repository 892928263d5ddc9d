#pragma once
// What the session asks of the method table, and all it knows of readers: a
// connection's client (made on its first request, opaque here), how each
// request is taken (in order, on arrival, or beside the others), the refusal
// of one past the bound of those beside, the client's share of the log, and
// the client's end. The method table answers from the row's kind and from
// the backend the readers chose at start for the settings' mode.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/log.h"
#include "common/settings.h"
#include "methods/table.h"
#include "rpc/message.h"

namespace corvane::methods {

enum class Turn : uint8_t {
    InOrder,    // answered after the requests read before it, one at a time
    OnArrival,  // run as soon as it is read; its answer still waits its turn
    Beside,     // started as soon as it is read, beside the requests answered in
                // order and the others beside, and answered when it ends
};

// How the session takes a request of this row (null: an unknown method).
Turn turnOf(const readers::Client& c, const MethodRow* row);

// The answer to a request of this row that would go beside the others while
// `bound` of them run or wait already.
rpc::Result tooManyBeside(const MethodRow& row, std::size_t bound);

// A connection's client (readers::makeClient): notify sends it a frame from
// any thread (bounded: a reader event, held to the connection's queue bound);
// ownsContext: the connection's thread has a PC/SC context of its own; page:
// the connection's origin group.
using Notify = std::function<void(std::string frame, bool bounded)>;
std::shared_ptr<readers::Client> makeClient(const Settings& settings, std::string deviceID,
                                            boost::asio::any_io_executor executor, Notify notify,
                                            bool ownsContext, const std::string& page);
// The share of the log the client's lines take.
LogQuota& logQuota(readers::Client& c);
// Ends the client's wait in flight (Client::cancelWait).
void cancelWait(readers::Client& c);
// The connection has ended (Client::close).
void closeClient(readers::Client& c);

}  // namespace corvane::methods
