#pragma once
// Reading positional RPC arguments.
#include <cstdint>
#include <string>
#include <vector>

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

// The command bytes of "SendRawCmd": an array of numbers (other elements
// skipped), or a text in base64, else hexadecimal. Undecodable leaves the hex
// decoder's error in err.
enum class ApduParse { Ok, WrongKind, Undecodable };
ApduParse parseApdu(const boost::json::value& cmd, std::vector<uint8_t>& apdu, std::string& err);
uint8_t numberToByte(double d);

}  // namespace corvane::readers
