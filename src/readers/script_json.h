#pragma once
// Reading a card script's JSON (card_script.cpp): its values, each at its
// JSON pointer, the first fault kept with its place; members given twice,
// which a JSON value would keep once; the line and column of a byte.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane::readers::script {

// One member name of a JSON pointer, escaped as RFC 6901 says.
std::string pointerPart(std::string_view s);

// A fault found while reading a script, with its place.
struct Place {
    std::string where;
    std::string what;
};

// Reads the script's values, each at its JSON pointer; the first fault ends
// it. Each reading answers false (or nullptr) on a fault, kept in fault.
class ValueReader {
public:
    std::optional<Place> fault;

    bool fail(const std::string& where, std::string what);

    const boost::json::object* object(const boost::json::value& v, const std::string& at);
    const boost::json::array* array(const boost::json::value& v, const std::string& at);
    bool text(const boost::json::value& v, const std::string& at, std::string& out);
    bool boolean(const boost::json::value& v, const std::string& at, bool& out);
    // A whole number from lo to hi.
    bool integer(const boost::json::value& v, const std::string& at, int64_t lo, int64_t hi,
                 int64_t& out);
    // Hexadecimal bytes, blanks allowed between them; from atLeast to atMost
    // bytes (why says why no more).
    bool hex(const boost::json::value& v, const std::string& at, std::vector<uint8_t>& out,
             std::size_t atLeast, std::size_t atMost, std::string_view why);
    // A 32-bit code or id as a member name: decimal or 0x hexadecimal.
    bool code(std::string_view s, const std::string& at, uint32_t& out);
    // Every member must be one of those known.
    bool members(const boost::json::object& o, const std::string& at,
                 std::initializer_list<std::string_view> known);
    const boost::json::value* need(const boost::json::object& o, const std::string& at,
                                   std::string_view name);

    // "an object", "a text"...
    static std::string kind(const boost::json::value& v);
};

// The first member given twice in one object of the text, read by a parser
// of its own that builds nothing; the text must be JSON.
std::optional<Place> duplicateMember(std::string_view text);

// Line and column (from 1) of a byte offset.
std::pair<std::size_t, std::size_t> lineColumn(std::string_view text, std::size_t offset);

}  // namespace corvane::readers::script
