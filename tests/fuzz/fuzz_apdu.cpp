// The APDU argument parser: the bytes as a text, and as JSON (arrays).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "readers/apdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> apdu;
    std::string err;
    corvane::logfmt::Hidden hidden;
    corvane::readers::parseApdu(boost::json::string(text), apdu, err, hidden);
    // What a line hides lies within the bytes sent.
    if (hidden.begin < hidden.end && hidden.end > apdu.size()) __builtin_trap();
    (void)corvane::logfmt::apdu(apdu, hidden);
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    boost::json::value v = boost::json::parse(text, ec, {}, opts);
    if (!ec) {
        auto r = corvane::readers::parseApdu(v, apdu, err, hidden);
        if (v.is_array() && r != corvane::readers::ApduParse::Ok) __builtin_trap();
    }
    return 0;
}
