#pragma once
// The SCard methods' words on the wire: their answers ({"ok":...}) and the
// checks of their arguments, each a refusal or none. For the SCard files
// (scard*.cpp) only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pcsc/pcsc.h"
#include "rpc/message.h"

namespace corvane::readers::scard {

namespace bj = boost::json;
using rpc::RPCMessage;

// ---- answers ----------------------------------------------------------------

struct Refusal {
    long code = SCARD_E_INVALID_PARAMETER;
    std::string reason;
};
using Check = std::optional<Refusal>;

Refusal badArgument(std::string why);
bj::object failure(long code);
bj::value ok(bj::object o = {});
bj::value failed(const pcsc::Status& st);
bj::value refused(const Refusal& r);
// What SCardGetStatusChange answered.
bj::value statusAnswer(long code, const std::vector<pcsc::ReaderState>& states);

// ---- arguments --------------------------------------------------------------

// Argument i, or nullptr when it is missing or null.
const bj::value* arg(const RPCMessage& msg, std::size_t i);

// An id or a code: a number from 0 to 4294967295, truncated toward zero.
Check u32(const RPCMessage& msg, std::size_t i, const char* what, uint32_t& out);

// One of the words of a table; absent (or null) is fallback, when there is one.
template <std::size_t N>
Check word(const RPCMessage& msg, std::size_t i, const char* what,
           const std::array<std::pair<std::string_view, DWORD>, N>& words,
           std::optional<DWORD> fallback, DWORD& out) {
    const bj::value* v = arg(msg, i);
    if (!v && fallback) {
        out = *fallback;
        return std::nullopt;
    }
    if (v && v->is_string())
        for (const auto& [w, value] : words)
            if (v->get_string() == w) {
                out = value;
                return std::nullopt;
            }
    std::string list;
    for (const auto& [w, value] : words)
        list += (list.empty() ? "\"" : ", \"") + std::string(w) + "\"";
    return badArgument(fmt::format("Argument {} ({}) must be one of {}{}", i + 1, what, list,
                                   fallback ? ", or null" : ""));
}

inline constexpr std::array<std::pair<std::string_view, DWORD>, 3> kShares{{
    {"shared", SCARD_SHARE_SHARED},
    {"exclusive", SCARD_SHARE_EXCLUSIVE},
    {"direct", SCARD_SHARE_DIRECT},
}};
inline constexpr std::array<std::pair<std::string_view, DWORD>, 3> kProtocols{{
    {"t0", SCARD_PROTOCOL_T0},
    {"t1", SCARD_PROTOCOL_T1},
    {"raw", SCARD_PROTOCOL_RAW},
}};
inline constexpr std::array<std::pair<std::string_view, DWORD>, 4> kDispositions{{
    {"leave", SCARD_LEAVE_CARD},
    {"reset", SCARD_RESET_CARD},
    {"unpower", SCARD_UNPOWER_CARD},
    {"eject", SCARD_EJECT_CARD},
}};

// Preferred protocols: an array of protocol words; absent, null or empty for
// none.
Check protocols(const RPCMessage& msg, std::size_t i, DWORD& out);
// Bytes as SendRawCmd takes them: an array of numbers, or base64 (else hex).
Check bytes(const RPCMessage& msg, std::size_t i, const char* what, bool required,
            std::vector<uint8_t>& out);
// A time limit in milliseconds, truncated; absent or null for none (-1).
Check timeLimit(const RPCMessage& msg, std::size_t i, int64_t& out);
// The reader states of SCardGetStatusChange: {"reader","currentState"} each.
Check readerStates(const RPCMessage& msg, std::size_t i, std::vector<pcsc::ReaderState>& out);
// The word of a negotiated protocol, or none.
std::optional<std::string_view> protocolWord(DWORD p);

}  // namespace corvane::readers::scard
