// The APDU exchange: command bytes from an array or a text, the response in base64.
#include "readers/apdu.h"

#include <cmath>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/backend.h"
#include "readers/reader_table.h"

namespace corvane::readers {

namespace bj = boost::json;
using connection::RPCMessage;
using logfmt::quote;
using logfmt::text;

uint8_t numberToByte(double d) {
    const double t = std::trunc(d);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return 0;
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(t)) & 0xFF);
}

ApduParse parseApdu(const bj::value& cmd, std::vector<uint8_t>& apdu, std::string& err) {
    apdu.clear();
    if (cmd.is_array()) {
        const auto& arr = cmd.get_array();
        CORVANE_DEBUG("sendRawCmd: parsing APDU from []interface{{}} with {} elements", arr.size());
        for (std::size_t i = 0; i < arr.size(); ++i) {
            double d;
            if (connection::asNumber(arr[i], d)) {
                apdu.push_back(numberToByte(d));
            } else {
                CORVANE_DEBUG("sendRawCmd: element [{}] is {}, not float64", i, typeName(arr[i]));
            }
        }
        return ApduParse::Ok;
    }
    if (!cmd.is_string()) return ApduParse::WrongKind;
    std::string_view s(cmd.get_string().data(), cmd.get_string().size());
    // Decoded before the lines are written, so that a PIN never shows.
    const bool base64 = codec::base64Decode(s, apdu) && !apdu.empty();
    const bool ok = base64 || codec::hexDecode(s, apdu, err);
    CORVANE_DEBUG("sendRawCmd: parsing APDU from string: {}",
                  ok && logfmt::carriesSecret(apdu) ? quote(logfmt::apdu(apdu)) : quote(s));
    if (!ok) return ApduParse::Undecodable;
    if (base64)
        CORVANE_DEBUG("sendRawCmd: base64 decoded to {} bytes", apdu.size());
    else
        CORVANE_DEBUG("sendRawCmd: hex decoded to {} bytes", apdu.size());
    return ApduParse::Ok;
}

ApduParse decodeBytes(const bj::value& v, std::vector<uint8_t>& out, std::string& err) {
    out.clear();
    if (v.is_array()) {
        for (const auto& e : v.get_array()) {
            double d;
            if (connection::asNumber(e, d)) out.push_back(numberToByte(d));
        }
        return ApduParse::Ok;
    }
    if (!v.is_string()) return ApduParse::WrongKind;
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (codec::base64Decode(s, out) && !out.empty()) return ApduParse::Ok;
    return codec::hexDecode(s, out, err) ? ApduParse::Ok : ApduParse::Undecodable;
}

Result ReaderTable::sendRawCmd(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(bj::string());
    const bj::value& cmd = msg.args()[2];
    CORVANE_DEBUG("sendRawCmd: alias={}, raw cmdBytes type={}", quote(alias), typeName(cmd));
    Reader* entry = nullptr;
    {
        std::lock_guard lock(mu);
        if (auto it = readers.find(alias); it != readers.end()) entry = &it->second;
    }
    if (!entry) {
        logf("[{}] Reader not found: {}", deviceID, text(alias));
        CORVANE_DEBUG("sendRawCmd: reader not found: {}", quote(alias));
        failed("Reader not found: " + alias);
        return bj::value(bj::string());
    }
    return bj::value(bj::string(backend.transmit(*this, *entry, alias, cmd)));
}

}  // namespace corvane::readers
