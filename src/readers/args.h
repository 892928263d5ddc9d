#pragma once
// Reading positional RPC arguments.
#include <string>

#include "connection/rpc.h"

namespace corvane::readers {

// Argument i as a text; false when it is missing or of another JSON kind (a
// request of the wrong kind is answered like one without the argument).
inline bool stringArg(const connection::RPCMessage& msg, std::size_t i, std::string& out) {
    const auto& args = msg.args();
    if (i >= args.size() || !args[i].is_string()) return false;
    out.assign(args[i].get_string().data(), args[i].get_string().size());
    return true;
}

// A name for the kind of a JSON value, for the %T of debug lines.
const char* typeName(const boost::json::value& v);

}  // namespace corvane::readers
