/*
 * Checks how requests are decoded from JSON text and responses encoded back to it, mostly through
 * tables of input and exact expected text. Decoded messages are flattened into one line of text,
 * so a row compares all its fields at once. Two further tests look at memory: a message moved off
 * a reused buffer, and a parse held under a ceiling. In both, arguments must not outlive the
 * memory they were decoded into.
 */
#include "rpc/message.h"

#include <cstring>

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/memory_budget.h"

namespace corvane::rpc {
namespace {

// What a decoded request looks like: id, method and the args re-encoded.
std::string summary(const RPCMessage& m) {
    // Missing args are spelled out as "unset" so they can't pass for an empty array, whereas a
    // missing result leaves its place blank: a frame with only the id 1 gives 1||unset||.
    std::string out = m.ID + "|" + m.Method + "|";
    if (m.Args)
        json::appendValue(out, *m.Args);
    else
        out += "unset";
    out += "|";
    if (m.Result) json::appendValue(out, *m.Result);
    out += "|" + m.Error;
    return out;
}

TEST(RequestDecoding, Table) {
    struct Case {
        const char* label;
        std::string frame;
        bool ok;
        std::string want;  // summary when ok
    };
    // Known member names match whatever their case and a later one replaces an earlier one, yet
    // each occurrence must have the right kind: id 5 followed by id "a" is refused. Unknown
    // members pass even with 1e400 inside, which is refused in args. Each lone surrogate or
    // invalid byte becomes U+FFFD, the bytes EF BF BD, so FF FE gives two of them.
    const Case cases[] = {
        {"plain", R"({"id":"7","method":"ConnectToReader","args":["left"]})", true,
         "7|ConnectToReader|[\"left\"]||"},
        {"whitespace around", " \n{\"id\":\"1\"}\t ", true, "1||unset||"},
        {"null message", "null", true, "||unset||"},
        {"other case members", R"({"ID":"1","Method":"M","ARGS":[1]})", true, "1|M|[1]||"},
        {"a later folded member wins over an exact one", R"({"id":"a","ID":"b"})", true,
         "b||unset||"},
        {"last occurrence wins", R"({"Id":"a","id":"b","iD":"c"})", true, "c||unset||"},
        {"repeated exact member", R"({"id":"a","method":"m","id":"b"})", true, "b|m|unset||"},
        {"long s folds to s", "{\"arg\xC5\xBF\":[1]}", true, "||[1]||"},
        {"underscore is not folded", R"({"i_d":"1","method":"x"})", true, "|x|unset||"},
        {"unknown members ignored", R"({"id":"1","extra":{"a":[1e400]},"x":1})", true,
         "1||unset||"},
        {"null members leave fields empty",
         R"({"id":null,"method":null,"args":null,"result":null,"error":null})", true, "||unset||"},
        {"args kinds kept", R"({"args":["s",1.5,true,null,[1],{"b":1,"a":2}]})", true,
         R"(||["s",1.5,true,null,[1],{"a":2,"b":1}]||)"},
        // A request's result is checked and dropped: nothing reads it.
        {"result any kind", R"({"result":{"x":[1]}})", true, R"(||unset||)"},
        {"error string", R"({"error":"bad"})", true, "||unset||bad"},
        {"lone high surrogate", R"({"id":"a\ud800b"})", true,
         "a\xEF\xBF\xBD"
         "b||unset||"},
        {"lone low surrogate", R"({"id":"\udc00"})", true, "\xEF\xBF\xBD||unset||"},
        {"high then non-surrogate escape", R"({"id":"\ud800\u0041"})", true,
         "\xEF\xBF\xBD"
         "A||unset||"},
        {"high then pair", R"({"id":"\ud800\ud83d\ude00"})", true,
         "\xEF\xBF\xBD\xF0\x9F\x98\x80||unset||"},
        {"escaped backslash before u", R"({"id":"\\ud800"})", true, "\\ud800||unset||"},
        {"surrogate in args", R"({"args":["\udfff"]})", true, "||[\"\xEF\xBF\xBD\"]||"},
        {"invalid utf-8 bytes",
         "{\"id\":\"a\xFF\xFE"
         "b\"}",
         true,
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b||unset||"},
        {"invalid utf-8 in args", "{\"args\":[\"\xC3\"]}", true, "||[\"\xEF\xBF\xBD\"]||"},
        {"deep nesting", "{\"args\":" + std::string(100, '[') + std::string(100, ']') + "}", true,
         "||" + std::string(100, '[') + std::string(100, ']') + "||"},
        {"empty", "", false, ""},
        {"malformed", "{\"id\":", false, ""},
        {"trailing data", R"({"id":"1"} x)", false, ""},
        {"two values", R"({} {})", false, ""},
        {"array value", R"([1])", false, ""},
        {"string value", R"("x")", false, ""},
        {"number id", R"({"id":7})", false, ""},
        {"object args", R"({"args":{"a":1}})", false, ""},
        {"bool method", R"({"method":true})", false, ""},
        {"number error", R"({"error":1})", false, ""},
        {"number out of range in args", R"({"args":[1e400]})", false, ""},
        {"number out of range in result", R"({"result":-1e400})", false, ""},
        {"wrong kind even if rest decodes", R"({"method":"GetChipIdentifier","id":[]})", false, ""},
        {"the last of a field wins, whatever its case", R"({"id":"a","ID":"b","id":"c"})", true,
         "c||unset||"},
        {"a wrong kind first is a fault", R"({"id":5,"id":"a"})", false, ""},
        {"a wrong kind last is a fault", R"({"method":"m","Method":1})", false, ""},
        {"unknown members are skipped, nested or not",
         R"({"x":{"id":5,"y":[{"method":1}]},"id":"k"})", true, "k||unset||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each row, so no field can carry over from the row before.
        RPCMessage m;
        std::string err;
        bool ok = decodeRequest(c.frame, m, err) == Decode::Ok;
        // Ends the whole test at the first wrong outcome, since the checks below suit only the
        // expected one.
        ASSERT_EQ(ok, c.ok) << err;
        if (ok) {
            EXPECT_EQ(summary(m), c.want);
        } else {
            EXPECT_FALSE(err.empty());
        }
    }
}

// A request decoded into a reused buffer must keep its arguments once the
// buffer is taken back and written over.
TEST(RequestDecoding, OwnMemoryOutlivesTheDecodeBuffer) {
    alignas(16) unsigned char buffer[2048];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    // The alias is too long to be kept inside the string object, so its characters need memory
    // from the arena, as do the elements of the nested array.
    const std::string frame =
        R"({"id":"request-with-a-long-id","method":"SendRawCmd","args":["a reader alias longer than a small string",0,[0,164,4,0,0]]})";
    RPCMessage decoded;
    std::string err;
    ASSERT_EQ(decodeRequest(frame, decoded, err, &arena), Decode::Ok) << err;
    // Taken before the move, after which decoded can no longer be relied on.
    const std::string want = summary(decoded);
    RPCMessage kept = withOwnMemory(std::move(decoded));
    // Giving the memory back and filling the buffer with 0xAA makes a leftover pointer into it
    // show up as a wrong summary.
    arena.release();
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(summary(kept), want);
    // Equal text alone could miss args that still name the arena as their storage, so the resource
    // is compared with the default one.
    EXPECT_EQ(kept.Args->storage().get(), boost::json::storage_ptr().get());
}

// Parse memory has a ceiling: a message that needs more is refused as too
// large, not parsed into whatever memory is left.
TEST(RequestDecoding, ParseMemoryHasACeiling) {
    // A budget of 1 GiB is far above what the test needs, so the refusal comes from the ceiling
    // given to RequestMemory.
    MemoryBudget budget(1 << 30);
    MemoryBudget::Holder holder;
    std::string frame = R"({"id":"x","method":"SendRawCmd","args":[)";
    for (int i = 0; i < 200000; ++i) frame += "0,";
    frame += "0]}";
    // Each element is two bytes of text, so a ceiling of four times the frame, about 1.6 MB,
    // allows some 8 bytes per element, less than a parsed JSON value takes. The factor of 64 below
    // allows about 128.
    auto mem = std::make_unique<RequestMemory>(budget, holder, 4 * frame.size());
    {
        RPCMessage m;
        std::string err;
        EXPECT_EQ(decodeRequest(frame, m, err, mem.get(), mem.get()), Decode::TooLarge);
    }
    EXPECT_TRUE(mem->ceilingHit());
    // The same message within a larger ceiling decodes, and its memory is
    // given back when the memory goes.
    {
        RequestMemory roomy(budget, holder, 64 * frame.size());
        RPCMessage ok;
        std::string err;
        EXPECT_EQ(decodeRequest(frame, ok, err, &roomy, &roomy), Decode::Ok);
        EXPECT_EQ(ok.args().size(), 200001u);
        EXPECT_GT(budget.used(), 0u);
        // Drops the arguments while roomy still exists, as they were parsed into its memory.
        ok = RPCMessage{};
    }
    mem.reset();
    // Neither the refused parse nor the successful one may leave a charge behind, on the budget or
    // on the holder.
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(holder.held.load(), 0u);
}

TEST(ResponseEncoding, Table) {
    // Leaves Method and Args untouched, hence the empty method and null args in each expected
    // text.
    auto make = [](std::string id, std::optional<boost::json::value> result, std::string error) {
        RPCMessage m;
        m.ID = std::move(id);
        m.Result = std::move(result);
        m.Error = std::move(error);
        return m;
    };
    struct Case {
        RPCMessage msg;
        std::string want;
    };
    const Case cases[] = {
        {make("7", false, ""), R"({"id":"7","method":"","args":null,"result":false})"},
        {make("9", std::nullopt, ""), R"({"id":"9","method":"","args":null})"},
        {make("10", boost::json::string(), ""),
         R"({"id":"10","method":"","args":null,"result":""})"},
        {make("", std::nullopt, "Unknown method: Nothing"),
         R"({"id":"","method":"","args":null,"error":"Unknown method: Nothing"})"},
        {make("<&>", true, ""),
         R"({"id":"\u003c\u0026\u003e","method":"","args":null,"result":true})"},
        {make("\xE2\x80\xA8", boost::json::string("kAA="), ""),
         R"({"id":"\u2028","method":"","args":null,"result":"kAA="})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(encodeResponse(c.msg), c.want);
    }
}

}  // namespace
}  // namespace corvane::rpc
