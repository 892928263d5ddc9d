// Command bytes from an array of numbers or a text.
#include "readers/apdu.h"

#include <algorithm>
#include <cmath>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;
using logfmt::quote;
using rpc::asNumber;
using rpc::typeName;

namespace {
// A JSON number as numberToByte reads it; integers take no detour through a double.
uint8_t byteOf(const bj::value& v, bool& isNumber) {
    isNumber = true;
    if (v.is_int64()) {
        const int64_t i = v.get_int64();
        return i >= INT32_MIN && i <= INT32_MAX ? static_cast<uint8_t>(i & 0xFF) : 0;
    }
    double d;
    isNumber = asNumber(v, d);
    return isNumber ? numberToByte(d) : 0;
}
}  // namespace

uint8_t numberToByte(double d) {
    const double t = std::trunc(d);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return 0;
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(t)) & 0xFF);
}

namespace {

// A text that is hexadecimal as well as base64 goes to the card as base64,
// but may have been meant as hexadecimal. Where that reading carries a
// secret, the bytes sent that hold any bit of its characters are hidden too:
// four characters are three bytes sent and two of the other reading, so its
// byte i (characters 2i and 2i+1, bits 12i to 12i+11) lies in the bytes sent
// from 3i/2, rounded down, to 3(i+1)/2, rounded up.
logfmt::Hidden secretOfHexReading(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return codec::hexDigit(c) >= 0; }))
        return {};
    thread_local std::vector<uint8_t> other;
    std::string ignored;
    std::size_t begin, end;
    if (!codec::hexDecode(text, other, ignored) || !logfmt::secretField(other, begin, end))
        return {};
    return {3 * begin / 2, (3 * end + 1) / 2};
}

// The bytes of v; with hidden, the debug lines of "SendRawCmd" are written.
ApduParse decode(const bj::value& v, std::vector<uint8_t>& out, std::string& err,
                 logfmt::Hidden* hidden) {
    const bool debug = hidden && debugEnabled;
    if (hidden) *hidden = {};
    out.clear();
    if (v.is_array()) {
        const auto& arr = v.get_array();
        if (debug)
            CORVANE_DEBUG("sendRawCmd: parsing APDU from []interface{{}} with {} elements",
                          arr.size());
        out.reserve(arr.size());
        for (std::size_t i = 0; i < arr.size(); ++i) {
            bool isNumber;
            const uint8_t b = byteOf(arr[i], isNumber);
            if (isNumber)
                out.push_back(b);
            else if (debug)
                CORVANE_DEBUG("sendRawCmd: element [{}] is {}, not float64", i, typeName(arr[i]));
        }
        return ApduParse::Ok;
    }
    if (!v.is_string()) return ApduParse::WrongKind;
    std::string_view s(v.get_string().data(), v.get_string().size());
    // Decoded before the lines are written, which show the bytes that go to
    // the card (a PIN redacted), never the text: hexadecimal read as base64
    // is other bytes, and a text that decodes to nothing may be a PIN typed
    // in the wrong form. Of such a text only its length is written.
    const bool base64 = codec::base64Decode(s, out) && !out.empty();
    const bool ok = base64 || codec::hexDecode(s, out, err);
    if (base64 && hidden) *hidden = secretOfHexReading(s);
    if (debug) {
        if (ok)
            CORVANE_DEBUG("sendRawCmd: parsing APDU from string: {}",
                          quote(logfmt::apdu(out, *hidden)));
        else
            CORVANE_DEBUG("sendRawCmd: parsing APDU from string: {} bytes that do not decode",
                          s.size());
        if (ok)
            CORVANE_DEBUG("sendRawCmd: {} decoded to {} bytes", base64 ? "base64" : "hex",
                          out.size());
    }
    return ok ? ApduParse::Ok : ApduParse::Undecodable;
}

}  // namespace

ApduParse parseApdu(const bj::value& cmd, std::vector<uint8_t>& apdu, std::string& err,
                    logfmt::Hidden& hidden) {
    return decode(cmd, apdu, err, &hidden);
}

ApduParse decodeBytes(const bj::value& v, std::vector<uint8_t>& out, std::string& err) {
    return decode(v, out, err, nullptr);
}

}  // namespace corvane::readers
