// The SCard methods' answers and the checks of their arguments.
#include "readers/scard_wire.h"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>

#include "common/codec.h"
#include "readers/apdu.h"
#include "readers/scard.h"
#include "rpc/args.h"

namespace corvane::readers::scard {

Refusal badArgument(std::string why) {
    return Refusal{SCARD_E_INVALID_PARAMETER, std::move(why)};
}

bj::object failure(long code) {
    bj::object o;
    o["ok"] = false;
    o["code"] = fmt::format("0x{:08X}", static_cast<uint32_t>(code));
    if (std::string_view name = responseName(code); !name.empty()) o["name"] = name;
    return o;
}

bj::value ok(bj::object o) {
    o["ok"] = true;
    return bj::value(std::move(o));
}

bj::value failed(const pcsc::Status& st) {
    return bj::value(failure(st.code));
}

bj::value refused(const Refusal& r) {
    bj::object o = failure(r.code);
    o["refused"] = r.reason;
    return bj::value(std::move(o));
}

// What SCardGetStatusChange answered.
bj::value statusAnswer(long code, const std::vector<pcsc::ReaderState>& states) {
    if (code != SCARD_S_SUCCESS) return failed(pcsc::Status{code});
    bj::array out;
    for (const auto& rs : states) {
        bj::object o;
        o["reader"] = rs.name;
        o["eventState"] = rs.eventState;
        o["count"] = rs.eventState >> 16;
        o["atr"] = codec::base64Encode(rs.atr);
        out.emplace_back(std::move(o));
    }
    bj::object o;
    o["readers"] = std::move(out);
    return ok(std::move(o));
}

// Argument i, or nullptr when it is missing or null.
const bj::value* arg(const RPCMessage& msg, std::size_t i) {
    const auto& a = msg.args();
    return i < a.size() && !a[i].is_null() ? &a[i] : nullptr;
}

// An id or a code: a number from 0 to 4294967295, truncated toward zero.
Check u32(const RPCMessage& msg, std::size_t i, const char* what, uint32_t& out) {
    if (auto v = rpc::u32Arg(msg, i)) {
        out = *v;
        return std::nullopt;
    }
    return badArgument(
        fmt::format("Argument {} ({}) must be a number from 0 to 4294967295", i + 1, what));
}

// Preferred protocols: an array of protocol words; absent, null or empty for
// none.
Check protocols(const RPCMessage& msg, std::size_t i, DWORD& out) {
    out = 0;
    const bj::value* v = arg(msg, i);
    if (!v) return std::nullopt;
    if (v->is_array()) {
        bool good = true;
        for (const auto& p : v->get_array()) {
            good = good && p.is_string();
            if (!good) break;
            auto it = std::find_if(kProtocols.begin(), kProtocols.end(),
                                   [&](const auto& w) { return p.get_string() == w.first; });
            good = it != kProtocols.end();
            if (good) out |= it->second;
        }
        if (good) return std::nullopt;
    }
    return badArgument(fmt::format(
        "Argument {} (protocols) must be an array of \"t0\", \"t1\", \"raw\", or null", i + 1));
}

// Bytes as SendRawCmd takes them: an array of numbers, or base64 (else hex).
Check bytes(const RPCMessage& msg, std::size_t i, const char* what, bool required,
            std::vector<uint8_t>& out) {
    out.clear();
    const bj::value* v = arg(msg, i);
    if (!v && !required) return std::nullopt;
    std::string err;
    if (v && decodeBytes(*v, out, err) == ApduParse::Ok) return std::nullopt;
    return badArgument(fmt::format("Argument {} ({}) must be an array of byte values or base64{}",
                                   i + 1, what, err.empty() ? "" : ": " + err));
}

// A time limit in milliseconds, truncated; absent or null for none (-1).
Check timeLimit(const RPCMessage& msg, std::size_t i, int64_t& out) {
    out = -1;
    const bj::value* v = arg(msg, i);
    double d;
    if (!v) return std::nullopt;
    if (rpc::asNumber(*v, d) && d >= 0) {
        out = d >= 4294967295.0 ? 4294967295LL : static_cast<int64_t>(std::trunc(d));
        return std::nullopt;
    }
    return badArgument(fmt::format(
        "Argument {} (timeout) must be a number of milliseconds from 0, or null for none", i + 1));
}

// The reader states of SCardGetStatusChange: {"reader","currentState"} each.
Check readerStates(const RPCMessage& msg, std::size_t i, std::vector<pcsc::ReaderState>& out) {
    out.clear();
    const bj::value* v = arg(msg, i);
    bool good = v && v->is_array();
    if (good) {
        for (const auto& e : v->get_array()) {
            const bj::object* o = e.if_object();
            const bj::value* name = o ? o->if_contains("reader") : nullptr;
            const bj::value* state = o ? o->if_contains("currentState") : nullptr;
            double d = 0;
            good = name && name->is_string() &&
                   (!state || state->is_null() ||
                    (rpc::asNumber(*state, d) && d >= 0 && d <= 4294967295.0));
            if (!good) break;
            pcsc::ReaderState rs;
            rs.name = std::string(name->get_string());
            rs.currentState = static_cast<uint32_t>(std::trunc(d));
            out.push_back(std::move(rs));
        }
    }
    if (good) return std::nullopt;
    return badArgument(
        fmt::format("Argument {} (readerStates) must be an array of objects, each with a text "
                    "reader and a currentState from 0 to 4294967295 or none",
                    i + 1));
}

std::optional<std::string_view> protocolWord(DWORD p) {
    for (const auto& [w, value] : kProtocols)
        if (value == p) return w;
    return std::nullopt;
}

}  // namespace corvane::readers::scard
