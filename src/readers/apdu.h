#pragma once
// The command bytes of "SendRawCmd".
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/logfmt.h"

namespace corvane::readers {

// An array of numbers (other elements skipped), or a text in base64, else
// hexadecimal. Undecodable leaves the hex decoder's error in err. Writes the
// debug lines of the parse; a command that carries a PIN shows redacted.
// hidden: what the lines of the command must hide besides its own secret
// (logfmt::command), for a text that may have been meant as hexadecimal.
enum class ApduParse { Ok, WrongKind, Undecodable };
ApduParse parseApdu(const boost::json::value& cmd, std::vector<uint8_t>& apdu, std::string& err,
                    logfmt::Hidden& hidden);
// The same rules, without the debug lines, for other bytes a client sends.
ApduParse decodeBytes(const boost::json::value& v, std::vector<uint8_t>& out, std::string& err);

// The low 8 bits of the number's truncation to a 32-bit signed integer; 00
// when the truncation is outside that range.
uint8_t numberToByte(double d);

}  // namespace corvane::readers
