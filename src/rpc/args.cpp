/*
 * Reads positional arguments from a request's JSON array, checking the index and the kind before a
 * value is used. Numbers pass through asNumber as doubles, and u32Arg narrows them from there.
 */
#include "rpc/args.h"

#include <cmath>

namespace corvane::rpc {

namespace bj = boost::json;

bool stringArg(const RPCMessage& msg, std::size_t i, std::string& out) {
    const auto& args = msg.args();
    if (i >= args.size() || !args[i].is_string()) return false;
    // Assigned with its size, so a text holding a zero byte is not cut short.
    out.assign(args[i].get_string().data(), args[i].get_string().size());
    return true;
}

std::optional<uint32_t> u32Arg(const RPCMessage& msg, std::size_t i) {
    double d;
    if (i >= msg.args().size() || !asNumber(msg.args()[i], d)) return std::nullopt;
    const double t = std::trunc(d);
    // Negated so that NaN is refused too; the cast then only sees values that fit.
    if (!(t >= 0 && t <= 4294967295.0)) return std::nullopt;
    return static_cast<uint32_t>(t);
}

bool asNumber(const bj::value& v, double& out) {
    switch (v.kind()) {
        case bj::kind::double_:
            out = v.get_double();
            return true;
        case bj::kind::int64:
            // Rounds integers beyond 2^53; the range u32Arg accepts stays exact.
            out = static_cast<double>(v.get_int64());
            return true;
        case bj::kind::uint64:
            out = static_cast<double>(v.get_uint64());
            return true;
        default:
            return false;
    }
}

const char* typeName(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null:
            return "null";
        case bj::kind::bool_:
            return "boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_:
            return "number";
        case bj::kind::string:
            return "string";
        case bj::kind::array:
            return "array";
        case bj::kind::object:
            return "object";
    }
    return "value";
}

}  // namespace corvane::rpc
