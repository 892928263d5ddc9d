#pragma once
// The RPC record of requests and responses, its decoder and its encoder.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace corvane::connection {

struct RPCMessage {
    std::string ID;
    std::string Method;
    std::optional<boost::json::array> Args;  // nullopt: never set (written as null)
    std::optional<boost::json::value> Result;  // nullopt: holds nothing
    std::string Error;

    // Args as a list: absent or null is the empty list.
    const boost::json::array& args() const;
};

// Decodes one message. On a fault returns false and describes it in err; the
// message must then be dropped whole.
bool decodeRequest(std::string_view text, RPCMessage& out, std::string& err);

// Compact encoding: "id", "method" (always empty), "args" (always null),
// "result" when it holds a value, "error" when not empty.
std::string encodeResponse(const RPCMessage& msg);

// Reads a JSON number as a double; false for any other kind.
bool asNumber(const boost::json::value& v, double& out);

}  // namespace corvane::connection
