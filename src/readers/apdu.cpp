// The APDU exchange: command bytes from an array or a text, the response in base64.
#include <cmath>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "readers/args.h"

namespace corvane::readers {

// A number becomes the low 8 bits of its truncation to a 32-bit signed
// integer; a truncation outside that range gives 00.
uint8_t numberToByte(double d) {
    const double t = std::trunc(d);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return 0;
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(t)) & 0xFF);
}

ApduParse parseApdu(const boost::json::value& cmd, std::vector<uint8_t>& apdu, std::string& err) {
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
    std::string_view text(cmd.get_string().data(), cmd.get_string().size());
    CORVANE_DEBUG("sendRawCmd: parsing APDU from string: {}", logfmt::quote(text));
    if (codec::base64Decode(text, apdu) && !apdu.empty()) {
        CORVANE_DEBUG("sendRawCmd: base64 decoded to {} bytes", apdu.size());
        return ApduParse::Ok;
    }
    if (!codec::hexDecode(text, apdu, err)) return ApduParse::Undecodable;
    CORVANE_DEBUG("sendRawCmd: hex decoded to {} bytes", apdu.size());
    return ApduParse::Ok;
}

}  // namespace corvane::readers

namespace corvane::connection {

using readers::stringArg;
using readers::typeName;

std::string DeviceConnection::sendRawCmd(const RPCMessage& msg) {
    const auto& args = msg.args();
    if (args.size() < 3) {
        CORVANE_DEBUG("sendRawCmd: insufficient arguments, got {}, need 3", args.size());
        return "";
    }
    std::string alias;
    if (!stringArg(msg, 0, alias)) return "";
    const boost::json::value& cmd = args[2];
    CORVANE_DEBUG("sendRawCmd: alias={}, raw cmdBytes type={}", logfmt::quote(alias), typeName(cmd));

    // The entry stays while this runs: only the read loop adds or removes
    // entries. Its card handle is changed only under pcscMu.
    readers::Reader* entry = nullptr;
    bool hasCard = false;
    {
        std::lock_guard lock(mu);
        auto it = readers.find(alias);
        if (it == readers.end()) {
            logf("[{}] Reader not found: {}", deviceID, alias);
            CORVANE_DEBUG("sendRawCmd: reader not found: {}", logfmt::quote(alias));
            return "";
        }
        entry = &it->second;
        hasCard = entry->scardCard.valid();
    }
    if (hub.mockMode) {
        logf("[{}] SendRawCmd (mock) on reader: {}", deviceID, alias);
        CORVANE_DEBUG("sendRawCmd: mock mode, returning dummy response");
        return "YQA=";
    }
    if (!hasCard) {
        // Without a card connection there is no card to answer: never make one up.
        logf("[{}] No card connection on reader: {}", deviceID, alias);
        return "";
    }

    std::vector<uint8_t> apdu;
    std::string decodeErr;
    switch (readers::parseApdu(cmd, apdu, decodeErr)) {
        case readers::ApduParse::Ok: break;
        case readers::ApduParse::Undecodable:
            logf("[{}] Failed to decode as base64 or hex: {}", deviceID, decodeErr);
            CORVANE_DEBUG("sendRawCmd: neither base64 nor hex decode worked: {}", decodeErr);
            return "";
        case readers::ApduParse::WrongKind:
            logf("[{}] Invalid APDU format", deviceID);
            CORVANE_DEBUG("sendRawCmd: invalid APDU format: {}", typeName(cmd));
            return "";
    }
    if (apdu.empty()) {
        logf("[{}] Received empty APDU, returning empty response", deviceID);
        CORVANE_DEBUG("sendRawCmd: APDU is empty after parsing");
        return "";
    }

    CORVANE_DEBUG("sendRawCmd: transmitting APDU to card, {} bytes: {}", apdu.size(), logfmt::hexUpper(apdu));
    std::vector<uint8_t> response;
    pcsc::Status st;
    {
        std::lock_guard pcsc(pcscMu);
        if (!entry->scardCard.valid()) {
            logf("[{}] No card connection on reader: {}", deviceID, alias);
            return "";
        }
        st = entry->scardCard.transmit(apdu, response);
    }
    if (!st.ok()) {
        logf("[{}] Failed to transmit APDU: {}", deviceID, st.text());
        CORVANE_DEBUG("sendRawCmd: transmission failed: {}", st.text());
        return "";
    }
    CORVANE_DEBUG("sendRawCmd: received response, {} bytes: {}", response.size(), logfmt::hexUpper(response));
    logf("[{}] SendRawCmd on reader: {}, APDU: {}, Response: {}", deviceID, alias, logfmt::hexUpper(apdu),
         logfmt::hexUpper(response));
    std::string encoded = codec::base64Encode(response);
    CORVANE_DEBUG("sendRawCmd: returning base64-encoded response: {}", encoded);
    return encoded;
}

}  // namespace corvane::connection
