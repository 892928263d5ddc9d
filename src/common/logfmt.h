#pragma once
// How the placeholders of log formats print: %q quoting, %X hex, %v of lists,
// errors and booleans. Every log line of the service is built with these.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::logfmt {

// %q: a double-quoted string; quotes, backslashes and non-printing characters
// escaped (\a \b \f \n \r \t \v, \xNN for bytes that are not UTF-8, \uNNNN).
std::string quote(std::string_view s);

// %X and %02X of a byte list: upper-case hex, two digits a byte, no separators.
std::string hexUpper(std::span<const uint8_t> bytes);

// %v of a list of texts: [a b c].
std::string list(const std::vector<std::string>& items);

// %v of a boolean.
inline const char* boolean(bool b) { return b ? "true" : "false"; }

// %v of an error text, where the empty text stands for no error.
inline std::string error(std::string_view text) {
    return text.empty() ? std::string("<nil>") : std::string(text);
}

}  // namespace corvane::logfmt
