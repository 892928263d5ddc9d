#pragma once
// The SCard methods: PC/SC's calls one for one, on contexts and card handles
// that the service names by ids (contexts.h), for a client that offers a
// page the smart-card API of a browser. Every answer carries its outcome:
// {"ok":true,...} with the call's results, {"ok":false,"code","name"} with
// the PC/SC status of a call that failed, and the same with "refused" (the
// reason) when the service refused the call before PC/SC saw it. Nothing is
// recorded for GetLastError.
//
// Each method but SCardEstablishContext names its context first; its row is
// of kind Runs::Context, so that it runs on that context's thread (see
// ContextRoute). SCardCancel runs on arrival.
#include <cstddef>
#include <string_view>

#include "rpc/message.h"

namespace corvane::readers {

struct Client;
using rpc::Result;
using rpc::RPCMessage;

Result scardEstablishContext(Client& c, const RPCMessage& msg);
Result scardReleaseContext(Client& c, const RPCMessage& msg);
Result scardListReaders(Client& c, const RPCMessage& msg);
Result scardGetStatusChange(Client& c, const RPCMessage& msg);
Result scardCancel(Client& c, const RPCMessage& msg);
Result scardConnect(Client& c, const RPCMessage& msg);
Result scardReconnect(Client& c, const RPCMessage& msg);
Result scardDisconnect(Client& c, const RPCMessage& msg);
Result scardTransmit(Client& c, const RPCMessage& msg);
Result scardStatus(Client& c, const RPCMessage& msg);
Result scardControl(Client& c, const RPCMessage& msg);
Result scardGetAttrib(Client& c, const RPCMessage& msg);
Result scardSetAttrib(Client& c, const RPCMessage& msg);
Result scardBeginTransaction(Client& c, const RPCMessage& msg);
Result scardEndTransaction(Client& c, const RPCMessage& msg);

// The answer to a call on a context refused because the connection has
// `bound` such calls running or queued already.
Result scardTooManyCalls(std::size_t bound);

// The response-code name of a PC/SC status ("sharing-violation"), or "" for
// a status that has none.
std::string_view responseName(long code);

}  // namespace corvane::readers
