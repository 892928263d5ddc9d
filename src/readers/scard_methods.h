#pragma once
// The SCard methods as rows: how each is routed (its checks, the handle it
// names, what it may wait for, where it runs) and the PC/SC work it does on
// its context's thread (scard_methods.cpp), the routing itself (scard.cpp);
// and the end of the transactions and exclusive access that the contexts hold
// past their time (scard_overdue.cpp). For the SCard files (scard*.cpp) only.
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "readers/client.h"
#include "readers/contexts.h"
#include "readers/scard_wire.h"

namespace corvane::readers::scard {

// What a call may wait for in pcscd while another handle holds a
// transaction on its reader.
enum class Guard {
    None,
    Handle,         // the reader of the handle of argument 2
    Reader,         // the reader named by argument 2
    UnlessLeaving,  // as Handle, unless argument 3 is "leave" (or absent)
};

// Where a call is made in real mode.
enum class Where : uint8_t {
    Own,      // on a PC/SC context of the context's own: at home, or its worker
    Any,      // on the context's worker if it has one, else the watch's thread
    Watched,  // answered by the service's watch of the readers
    Held,     // on the context's worker if it has one, else here
};

struct Method {
    Check (*check)(const RPCMessage& msg);  // the arguments after the context and handle
    bj::value (*run)(Client& c, ScardContext& ctx, const RPCMessage& msg);
    bool onHandle = false;  // argument 2 is a handle of the context
    Guard guard = Guard::None;
    bool waits = false;  // a transaction wait (or in mock mode a status change)
    Where where = Where::Own;
};

// Runs a method in its two steps where the backend routes it (its check
// and context where the call is routed, its work on the context's thread),
// or both at once without a route (scard.cpp).
rpc::Result routed(Client& c, const RPCMessage& msg, const Method& m);

// ---- transactions held past their time (scard_overdue.cpp) ------------------

// Every handle of the context whose transaction or exclusive access is past
// its time, ended: on the context's thread.
void endOverdueOf(ScardContext& ctx, const std::string& deviceID, const Limits& limits);
// From the context's thread once a transaction or exclusive access has
// begun: the connection's watch of them runs.
void watchContextTransactions(Client& c);

}  // namespace corvane::readers::scard
