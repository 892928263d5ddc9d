#pragma once
// Answering a request by its row: the fallback of a short request, the error
// of an unknown method, and the handler run where its backend runs its kind
// of call.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "methods/table.h"
#include "rpc/message.h"

namespace corvane::methods {

// The answer to a request that needs no other thread (its row runs at once,
// or it is answered by its fallback or as unknown), or nullopt when it must
// go through HandleRPC.
std::optional<rpc::RPCMessage> answerInline(readers::Client& c, const rpc::RPCMessage& req,
                                            const MethodRow* row);

// Answers one request by its row; resumes on the client's executor.
boost::asio::awaitable<rpc::RPCMessage> HandleRPC(std::shared_ptr<readers::Client> c,
                                                  rpc::RPCMessage req, const MethodRow* row);

// The response record for a request: its id, and the result or nothing.
rpc::RPCMessage responseTo(const rpc::RPCMessage& req, rpc::Result result);

}  // namespace corvane::methods
