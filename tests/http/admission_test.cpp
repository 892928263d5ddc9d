#include "http/admission.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

namespace bhttp = boost::beast::http;

Request request(std::vector<std::pair<std::string, std::string>> headers,
                bhttp::verb method = bhttp::verb::get) {
    Request req{method, "/ws", 11};
    for (auto& [k, v] : headers) req.insert(k, v);
    return req;
}

const std::vector<std::pair<std::string, std::string>> kGood = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

auto without(const std::string& name) {
    auto h = kGood;
    std::erase_if(h, [&](auto& kv) { return kv.first == name; });
    return h;
}

auto replaced(const std::string& name, const std::string& value) {
    auto h = without(name);
    h.emplace_back(name, value);
    return h;
}

TEST(Handshake, ChecksInOrder) {
    struct Case {
        const char* label;
        Request req;
        int status;  // 0: passes
        std::string text;
    };
    const std::string proto = "websocket: the client is not using the websocket protocol: ";
    const std::string keyText =
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
        "value of 16-byte in length";
    std::vector<Case> cases = {
        {"good", request(kGood), 0, ""},
        {"token lists over field lines",
         request({{"Connection", "keep-alive"},
                  {"Connection", " x ,\tUPGRADE "},
                  {"Upgrade", "h2c, WebSocket"},
                  {"Sec-WebSocket-Version", "8, 13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
         0, ""},
        {"no connection", request(without("Connection")), 400,
         proto + "'upgrade' token not found in 'Connection' header"},
        {"no upgrade token, method also wrong", request(without("Upgrade"), bhttp::verb::post), 400,
         proto + "'websocket' token not found in 'Upgrade' header"},
        {"post", request(kGood, bhttp::verb::post), 405, proto + "request method is not GET"},
        {"version 8", request(replaced("Sec-WebSocket-Version", "8")), 400,
         "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        {"no key", request(without("Sec-WebSocket-Key")), 400, keyText},
        {"short key", request(replaced("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA=")), 400,
         keyText},
        {"17-byte key", request(replaced("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA=")), 400,
         keyText},
        {"unpadded key", request(replaced("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA")), 400,
         keyText},
        {"bad alphabet", request(replaced("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA-A==")), 400,
         keyText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto failure = checkHandshake(c.req, Settings{});
        if (c.status == 0) {
            EXPECT_FALSE(failure.has_value()) << failure->text;
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(static_cast<int>(failure->status), c.status);
        EXPECT_EQ(failure->text, c.text);
    }
}

TEST(Handshake, OriginPolicy) {
    Settings s;
    s.allowedOrigins = {"https://app.example.com", "http://Other.test:8080"};
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:3000", true},
        {"https://LOCALHOST", true},
        {"http://127.0.0.1", true},
        {"http://127.9.8.7:1", true},
        {"http://[::1]:5200", true},
        {"file://localhost", true},
        {"null", false},
        {"http://localhost.evil.com", false},
        {"http://128.0.0.1", false},
        {"http://evil.com", false},
        {"http://localhost@evil.com", false},
        {"https://app.example.com", true},
        {"HTTPS://APP.EXAMPLE.COM", true},
        {"https://app.example.com:444", false},
        {"http://other.test:8080", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(originAllowed(c.origin, s), c.allowed);
    }
    auto failure = checkHandshake(request(replaced("Origin", "http://evil.com")), s);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->status, bhttp::status::forbidden);
    EXPECT_EQ(failure->text, "websocket: request origin not allowed: \"http://evil.com\"");
    s.allowedOrigins = {"*"};
    EXPECT_TRUE(originAllowed("null", s));
}

TEST(Handshake, TokenCheck) {
    Settings s;
    s.token = "s3cret";
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        bool ok;
    };
    const Case cases[] = {
        {"bearer", {{"Authorization", "Bearer s3cret"}}, true},
        {"token alone", {{"authorization", "s3cret"}}, true},
        {"blanks around value", {{"Authorization", "  Bearer s3cret "}}, true},
        {"lower-case bearer", {{"Authorization", "bearer s3cret"}}, false},
        {"two blanks", {{"Authorization", "Bearer  s3cret"}}, false},
        {"wrong", {{"Authorization", "Bearer s3creT"}}, false},
        {"prefix of token", {{"Authorization", "s3cre"}}, false},
        {"empty", {{"Authorization", ""}}, false},
        {"missing", {}, false},
        {"only first header counts", {{"Authorization", "x"}, {"Authorization", "s3cret"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ValidateAuth(request(c.headers), s), c.ok);
    }
    EXPECT_TRUE(ValidateAuth(request({{"Authorization", "anything"}}), Settings{}));
}

}  // namespace
}  // namespace corvane::http
