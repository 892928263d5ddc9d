#pragma once
// Compact JSON output with the escapes every client of the service relies on:
// <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and each
// byte that is not valid UTF-8 written as \ufffd.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::json {

void appendString(std::string& out, std::string_view s);

// Writes a JSON value; objects have their members sorted by name in byte order.
void appendValue(std::string& out, const boost::json::value& v);

void appendNumber(std::string& out, double d);
void appendInt(std::string& out, int64_t n);

// Builds an object member by member, in the order the caller gives.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ObjectWriter& key(std::string_view k);
    ObjectWriter& str(std::string_view k, std::string_view v);
    ObjectWriter& boolean(std::string_view k, bool v);
    ObjectWriter& integer(std::string_view k, int64_t v);
    void close() { out_.push_back('}'); }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace corvane::json
