#pragma once
// The RPC record of requests and responses, its decoder and its encoder.
// Below every folder that reads requests or writes answers: the readers,
// the jobs, the method table and the session.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace corvane {
class RequestMemory;
}

namespace corvane::rpc {

struct RPCMessage {
    std::string ID;
    std::string Method;
    std::optional<boost::json::array> Args;    // nullopt: never set (written as null)
    std::optional<boost::json::value> Result;  // nullopt: holds nothing (never read from requests)
    std::string Error;

    // Args as a list: absent or null is the empty list.
    const boost::json::array& args() const;
};

// What a handler answers; nothing means a response without "result".
using Result = std::optional<boost::json::value>;

// Decodes one message. On a fault describes it in err, with where it lies;
// the message must then be dropped whole. Args take their memory from
// storage; memory, when given, is charged for the texts read as well.
// TooLarge: the memory ran out (storage or memory refused an allocation).
enum class Decode { Ok, Fault, TooLarge };
Decode decodeRequest(std::string_view text, RPCMessage& out, std::string& err,
                     boost::json::storage_ptr storage = {}, RequestMemory* memory = nullptr);

// The same message with Args in the memory of storage (moved when they
// already are), for a request that must outlive the memory it was decoded
// into.
RPCMessage withOwnMemory(RPCMessage&& msg, boost::json::storage_ptr storage = {});

// Compact encoding: "id", "method" (always empty), "args" (always null),
// "result" when it holds a value, "error" when not empty.
std::string encodeResponse(const RPCMessage& msg);
// The same, appended to out (whose memory can then serve many responses).
void encodeResponse(const RPCMessage& msg, std::string& out);

}  // namespace corvane::rpc
