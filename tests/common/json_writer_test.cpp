/*
 * Each test writes JSON into a fresh string and compares it whole, so a stray space, a different
 * escape or a moved member fails. Text goes through appendString, parsed values through
 * appendValue, and objects built field by field through ObjectWriter.
 */
#include "common/json_writer.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvane::json {
namespace {

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x9B",
         "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x9B\""},
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
        {"\xC3", R"("\ufffd")"},
        {"\x7F", "\"\x7F\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out;
        appendString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonWriter, ValuesAreCompactWithSortedMembers) {
    std::string out;
    // The members arrive as b, a, c and leave as a, b, c, at both depths; "Z" comes before "z",
    // while the array keeps its order.
    appendValue(out, boost::json::parse(R"({"b":[1,true,null,"x"],"a":{"z":1,"Z":2},"c":-2.5})"));
    EXPECT_EQ(out, R"({"a":{"Z":2,"z":1},"b":[1,true,null,"x"],"c":-2.5})");
}

TEST(JsonWriter, ObjectWriterKeepsFieldOrder) {
    std::string out;
    ObjectWriter(out).str("z", "<").boolean("a", false).integer("m", -1).close();
    EXPECT_EQ(out, R"({"z":"\u003c","a":false,"m":-1})");
}

}  // namespace
}  // namespace corvane::json
