#pragma once
// Reading positional arguments. An argument of another JSON kind than the one
// asked for reads as missing: such a request is answered like one without it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "rpc/message.h"

namespace corvane::rpc {

// Argument i as a text; false when it is missing or not a string.
bool stringArg(const RPCMessage& msg, std::size_t i, std::string& out);

// Argument i as a number from 0 to 4294967295, truncated toward zero (a
// control code, an attribute id); nullopt otherwise.
std::optional<uint32_t> u32Arg(const RPCMessage& msg, std::size_t i);

// A JSON number as a double; false for any other kind.
bool asNumber(const boost::json::value& v, double& out);

// The kind of a JSON value as JSON names it ("string", "number"...), for %T.
const char* typeName(const boost::json::value& v);

}  // namespace corvane::rpc
