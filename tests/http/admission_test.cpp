/*
 * Runs the admission checks on requests built in memory, with no socket or running service, and
 * compares each verdict with a row of a table. The handshake tests start from one set of headers
 * that passes and change a single header, so that a refusal can be put down to that change.
 * Settings and host rules are made inside each test. The connection cap is the exception: it is
 * shared by the process, so the test that changes it must put it back.
 */
#include "http/admission.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

namespace bhttp = boost::beast::http;

// Fields are added with insert, which keeps a repeated name as a further line, where set would
// replace the earlier one. The cases with two Connection or two Authorization lines depend on
// that. The number 11 is Beast's form of HTTP/1.1.
Request request(std::vector<std::pair<std::string, std::string>> headers,
                bhttp::verb method = bhttp::verb::get) {
    Request req{method, "/ws", 11};
    for (auto& [k, v] : headers) req.insert(k, v);
    return req;
}

// These headers pass checkHandshake as they stand. If one of them stopped passing, the failing
// cases built on them would no longer test the header they change.
const std::vector<std::pair<std::string, std::string>> kGood = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Works on a copy, so kGood stays whole for the other cases. Names are compared exactly, so a name
// spelled in another case than in kGood would remove nothing.
auto without(const std::string& name) {
    auto h = kGood;
    std::erase_if(h, [&](auto& kv) { return kv.first == name; });
    return h;
}

// The new header goes to the end of the list. A name that kGood lacks, such as Origin, is simply
// added, because there is nothing to remove first.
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
    // Where two things are wrong, the row shows which is reported: a POST without the Upgrade
    // header gets 400 for the header, not 405 for the method. A 16-byte key is 22 Base64
    // characters and two equals signs; 24 characters with a single equals sign hold 17 bytes. The
    // character "-" belongs to the URL form of Base64 and is refused in a key.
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
            // The text after << is evaluated only when the expectation fails, which is when
            // failure holds a value, so the arrow is not applied to an empty optional.
            EXPECT_FALSE(failure.has_value()) << failure->text;
            continue;
        }
        // ASSERT leaves the test at once, so the lines below do not read an empty optional.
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
        {"file://localhost", false},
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
    // The same policy is now reached through checkHandshake. The other headers are good, so the
    // origin is the only reason to refuse, and the text quotes it as it was sent.
    auto failure = checkHandshake(request(replaced("Origin", "http://evil.com")), s);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->status, bhttp::status::forbidden);
    EXPECT_EQ(failure->text, "websocket: request origin not allowed: \"http://evil.com\"");
    // The star replaces the whole list and admits even "null", which the table above refuses.
    s.allowedOrigins = {"*"};
    EXPECT_TRUE(originAllowed("null", s));
}

// A loopback host makes a page of this machine only under http and https;
// an origin of any other scheme is admitted when it is listed, as it stands.
TEST(Handshake, LoopbackPagesAreHttpOrHttps) {
    struct Case {
        const char* origin;
        bool byDefault;
    };
    // httpx and http+unix begin with "http", so a check of the first letters alone would admit
    // them; the scheme has to match as a whole. Its case does not matter, as the HTTPS row shows.
    const Case cases[] = {
        {"http://localhost", true},
        {"HTTPS://LocalHost:8443", true},
        {"http://127.200.0.1:9", true},
        {"https://[::1]", true},
        {"chrome-extension://localhost", false},
        {"moz-extension://127.0.0.1", false},
        {"file://", false},
        {"file://localhost", false},
        {"ftp://127.0.0.1", false},
        {"ws://localhost:5200", false},
        {"httpx://localhost", false},
        {"http+unix://localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(originAllowed(c.origin, Settings{}), c.byDefault);
        Settings listed;
        listed.allowedOrigins = {"https://app.example.com", c.origin};
        EXPECT_TRUE(originAllowed(c.origin, listed));
        // Listing one does not admit its neighbours.
        EXPECT_EQ(originAllowed(std::string(c.origin) + "1", listed),
                  originAllowed(std::string(c.origin) + "1", Settings{}));
    }
}

// The one form an origin is stored and compared in, and which origins the
// user may be asked about: https pages of another host only.
TEST(Handshake, NormalOriginsAndTheAskable) {
    struct Case {
        const char* text;
        const char* normal;  // nullptr: not a page's origin
        bool askable;
    };
    // The normal form is in lower case and drops the scheme's own port: 443, also written 0443,
    // goes under https but stays under http. Being askable is stricter than having a normal form.
    // The text with blanks and a final slash is normalised but not askable, and neither is the
    // host with an underscore. Port 65536 is beyond the range, so that text has no normal form at
    // all.
    const Case cases[] = {
        {"https://cards.example.com", "https://cards.example.com", true},
        {"HTTPS://Cards.Example.COM", "https://cards.example.com", true},
        {" https://cards.example.com/ ", "https://cards.example.com", false},
        {"https://cards.example.com:443", "https://cards.example.com", true},
        {"https://cards.example.com:0443", "https://cards.example.com", true},
        {"https://cards.example.com:80", "https://cards.example.com:80", true},
        {"http://cards.example.com:80", "http://cards.example.com", false},
        {"http://cards.example.com:443", "http://cards.example.com:443", false},
        {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443", true},
        {"https://localhost:8443", "https://localhost:8443", false},
        {"https://127.0.0.1", "https://127.0.0.1", false},
        {"https://192.0.2.7", "https://192.0.2.7", true},
        // Only a host a browser can send is put before the user.
        {"https://a<b>c.example", nullptr, false},
        {"https://cards.example&amp;", nullptr, false},
        {"https://cards_example.com", "https://cards_example.com", false},
        {"null", nullptr, false},
        {"file://", nullptr, false},
        {"chrome-extension://abcdef", nullptr, false},
        {"https://cards.example.com/app", nullptr, false},
        {"https://cards.example.com//", nullptr, false},
        {"https://user@cards.example.com", nullptr, false},
        {"https://cards.example.com:", nullptr, false},
        {"https://cards.example.com:65536", nullptr, false},
        {"https://[not:an:address]", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto normal = normalOrigin(c.text);
        // Both sides turn "no normal form" into the same word. That avoids comparing a string with
        // a null pointer, and a failure prints something readable.
        EXPECT_EQ(normal.value_or("<none>"), c.normal ? c.normal : "<none>");
        EXPECT_EQ(askableOrigin(c.text), c.askable);
    }
}

// A client's sessions count with those of the same origin, compared as the
// list compares it, and programs without an Origin count as one group.
TEST(Handshake, OriginGroups) {
    // Goes through a whole request, since a missing Origin header must be told apart from one with
    // an empty value.
    auto group = [](std::vector<std::pair<std::string, std::string>> headers) {
        return originGroup(request(std::move(headers)));
    };
    EXPECT_EQ(group({{"Origin", "http://localhost:3000"}}),
              group({{"Origin", "HTTP://LocalHost:3000"}}));
    EXPECT_NE(group({{"Origin", "http://localhost:3000"}}),
              group({{"Origin", "http://localhost:3001"}}));
    EXPECT_EQ(group({}), group({{"Connection", "Upgrade"}}));
    // No origin's value falls in the group of clients without one.
    for (const char* v : {"", "-", "o:", "null"}) EXPECT_NE(group({{"Origin", v}}), group({}));
    // One origin leaves a quarter of the connections to the others, unless
    // the limits say otherwise.
    const std::size_t saved = ConnectionSlot::cap();
    // The shares equal the cap less a quarter of it in whole numbers: 16384 - 4096 = 12288 and
    // 1000 - 250 = 750. For 3 and 1 the quarter rounds down to 0, so a single origin may use the
    // whole cap and is never left with a share of 0.
    Limits l;
    for (auto [cap, share] :
         {std::pair<std::size_t, std::size_t>{16384, 12288}, {1000, 750}, {3, 3}, {1, 1}}) {
        ConnectionSlot::setCap(cap);
        EXPECT_EQ(sessionsPerOrigin(l), share) << cap;
    }
    // The loop has left the cap at 1, so a result of 2 shows that a limit set explicitly is
    // returned as it is, without being cut to the cap.
    l.sessionsPerOrigin = 2;
    EXPECT_EQ(sessionsPerOrigin(l), 2u);
    // The cap is not tied to an object, so without this line later tests in the same process would
    // run with a cap of 1.
    ConnectionSlot::setCap(saved);
}

// Whom a request may address: loopback names and addresses always, the name
// the service was told to listen on, and the address the connection came in
// on; the authority of an absolute target stands for Host.
TEST(HostRule, NamesAndAddresses) {
    // Of the four calls only the first stores a name, in lower case. A loopback name, an address
    // literal and an empty string add nothing to the list; loopback names and the connection's own
    // address are accepted without being stored there.
    HostRule rule;
    rule.listenOn("Cards.Lan");
    rule.listenOn("localhost");
    rule.listenOn("192.0.2.2");
    rule.listenOn("");
    EXPECT_EQ(rule.names, std::vector<std::string>{"cards.lan"});
    struct Case {
        const char* label;
        std::string target;
        std::vector<std::string> hosts;
        const char* local;
        HostVerdict verdict;
    };
    using V = HostVerdict;
    const Case cases[] = {
        {"listen name", "/health", {"cards.lan:5200"}, "192.0.2.2", V::Ours},
        {"listen name, any case", "/health", {"CARDS.LAN"}, "192.0.2.2", V::Ours},
        {"a name below it", "/health", {"x.cards.lan"}, "192.0.2.2", V::NotOurs},
        {"the address it came in on", "/health", {"192.0.2.2:5200"}, "192.0.2.2", V::Ours},
        {"that address over IPv6", "/health", {"192.0.2.2"}, "::ffff:192.0.2.2", V::Ours},
        {"another address", "/health", {"192.0.2.3"}, "192.0.2.2", V::NotOurs},
        {"IPv6 address it came in on", "/health", {"[fd00::2]:80"}, "fd00::2", V::Ours},
        {"IPv6 written as IPv4-mapped", "/health", {"[::ffff:192.0.2.2]"}, "192.0.2.2", V::Ours},
        {"IPv6 without brackets", "/health", {"fd00::2"}, "fd00::2", V::Malformed},
        {"every address", "/health", {"0.0.0.0"}, "127.0.0.1", V::NotOurs},
        {"loopback over another address", "/health", {"localhost"}, "192.0.2.2", V::Ours},
        {"IPv4-mapped form of that address",
         "/health",
         {"[::ffff:127.0.0.1]"},
         "127.0.0.1",
         V::Ours},
        {"no Host", "/health", {}, "127.0.0.1", V::Ours},
        {"blanks around", "/health", {" localhost:5200 "}, "127.0.0.1", V::Ours},
        {"empty port", "/health", {"localhost:"}, "127.0.0.1", V::Ours},
        {"port too large", "/health", {"localhost:65536"}, "127.0.0.1", V::Malformed},
        {"two ports", "/health", {"localhost:1:2"}, "127.0.0.1", V::Malformed},
        {"user part", "/health", {"evil@localhost"}, "127.0.0.1", V::Malformed},
        {"open bracket", "/health", {"[::1"}, "127.0.0.1", V::Malformed},
        {"two fields, both loopback",
         "/health",
         {"localhost", "localhost"},
         "127.0.0.1",
         V::Repeated},
        {"two fields beside an absolute target",
         "http://localhost/health",
         {"evil.example", "evil.example"},
         "127.0.0.1",
         V::Ours},
        {"absolute target elsewhere",
         "http://evil.example/health",
         {"localhost"},
         "127.0.0.1",
         V::NotOurs},
        {"absolute target here",
         "http://localhost:5200/health?x",
         {"evil.example"},
         "127.0.0.1",
         V::Ours},
        {"absolute target, no path", "https://127.0.0.1:5200", {}, "127.0.0.1", V::Ours},
        {"absolute target with a user",
         "http://a@localhost/health",
         {"localhost"},
         "127.0.0.1",
         V::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Request req{bhttp::verb::get, c.target, 11};
        for (const auto& h : c.hosts) req.insert(bhttp::field::host, h);
        int asked = 0;
        // make_address throws on text that is not an address, so each row needs a valid one here,
        // even where the check does not use it.
        const auto local = boost::asio::ip::make_address(c.local);
        // The address is handed over as a function, not as a value, and the counter records
        // whether checkHost called it.
        const HostCheck got = checkHost(req, rule, [&] {
            ++asked;
            return local;
        });
        EXPECT_EQ(got.verdict, c.verdict);
        // The connection's address is asked for only for an address literal.
        if (!c.hosts.empty() && c.hosts[0] == "localhost") {
            EXPECT_EQ(asked, 0);
        }
    }
}

TEST(Handshake, TokenCheck) {
    Settings s;
    s.token = "s3cret";
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        bool ok;
    };
    // Blanks around the whole value are dropped, but the one between "Bearer" and the token must
    // be single. The token is compared in full and in its exact case, so s3cre and s3creT both
    // fail. With two Authorization lines the first decides, even if the second holds the right
    // token.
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
    // With default settings the check passes whatever the header says, so a client that sends a
    // token to a service without one is not turned away.
    EXPECT_TRUE(ValidateAuth(request({{"Authorization", "anything"}}), Settings{}));
}

}  // namespace
}  // namespace corvane::http
