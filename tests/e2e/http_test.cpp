// The HTTP front and the status endpoints, byte for byte over real sockets.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "notifications.h"
#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

// One start with every status field moved off its default, so that a field stuck at its default
// shows up against the values PlainStartInfo expects.
TEST(StatusEndpoints, HealthAndInfoBodies) {
    int port;
    auto p = startMock(port, {"-token", "t0k", "-ephemeral", "-reader-index", "2"});
    // Neither the method nor the missing token matters to "/health", though the service was
    // started with a token.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        auto r = httpRequest(port, method, "/health");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // {"status":"ok"} is 15 characters and the newline makes 16; the body is compared with
        // that newline below.
        EXPECT_EQ(r.header("Content-Length"), "16");
        // The value changes with the clock, so only its presence is checked.
        EXPECT_FALSE(r.header("Date").empty());
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    }
    // The whole text is compared, not parsed fields: the keys stand in alphabetical order and the
    // newline ends the body. A new field must be added here, in the client text below and in
    // PlainStartInfo.
    const std::string none =
        "{\"clientCount\":0,\"ephemeral\":true,\"hasAuth\":true,\"mode\":\"mock\",\"readerIndex\":"
        "2,\"status\":\"ok\"}\n";
    EXPECT_EQ(httpRequest(port, "GET", "/info").body, none);
    // No token is asked for, and a wrong one changes nothing.
    EXPECT_EQ(httpRequest(port, "GET", "/info", {{"Authorization", "Bearer nope"}}).body, none);
    // Held in a variable to the end of the test: the count of 1 below is right only while this
    // connection is open.
    auto client = WsClient::connect(port, {{"Authorization", "Bearer t0k"}});
    ASSERT_TRUE(client);
    EXPECT_EQ(infoHolding(port, "\"clientCount\":1"),
              "{\"clientCount\":1,\"ephemeral\":true,\"hasAuth\":true,\"mode\":\"mock\","
              "\"readerIndex\":2,\"status\":\"ok\"}\n");
    // Checked last, after both the right token and a wrong one were sent, so that it covers what
    // the service logs about either.
    EXPECT_EQ(p->err().find("t0k"), std::string::npos);
}

// Without the options, the two flags read false and readerIndex reads -1; none of the fields is
// left out.
TEST(StatusEndpoints, PlainStartInfo) {
    int port;
    auto p = startMock(port);
    // Mock mode differs from a plain start only in "mode".
    EXPECT_EQ(httpRequest(port, "GET", "/info").body,
              "{\"clientCount\":0,\"ephemeral\":false,\"hasAuth\":false,\"mode\":\"mock\","
              "\"readerIndex\":-1,\"status\":\"ok\"}\n");
}

// A page that "/ws" admits may read "/health" from its own origin, so that a
// refused upgrade can be told from a service that is not running. Every
// other origin, and a request without one, gets the plain answer, byte for
// byte; "/info" stays unreadable to every page.
TEST(StatusEndpoints, HealthReadableByAdmittedPages) {
    int port;
    auto p = startMock(port, {"-allowed-origins", "https://cards.example.com, file://"});
    // Cuts from the line break before Date up to the one that ends it, so "A\r\nDate: x\r\nB"
    // becomes "A\r\nB". The search for the end starts at + 2 to pass over the first break. Without
    // this, two replies a second apart would differ.
    const auto withoutDate = [](std::string head) {
        const std::size_t at = head.find("\r\nDate: ");
        return at == std::string::npos ? head : head.erase(at, head.find("\r\n", at + 2) - at);
    };
    const std::string plain = withoutDate(httpRequest(port, "GET", "/health").head);
    // The refused origins are compared with this baseline, so it must be a real 200; otherwise the
    // same error given to all would pass for the plain answer.
    ASSERT_EQ(plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain;
    struct Case {
        const char* origin;
        bool readable;
    };
    // A loopback host is admitted over http or https with any port, and a listed origin only as
    // listed: cards.example.com is refused with port 8443. The near misses show that the host is
    // compared whole, not by its beginning, and that a loopback host does not help under another
    // scheme.
    const Case cases[] = {
        {"http://127.0.0.1:8000", true},
        {"http://localhost:3000", true},
        {"https://[::1]:8443", true},
        {"http://127.9.9.9", true},
        {"https://cards.example.com", true},
        {"HTTPS://Cards.Example.COM", true},  // compared as admission compares it
        {"file://", true},
        {"https://cards.example.com:8443", false},
        {"https://evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"chrome-extension://localhost", false},
        {"ftp://127.0.0.1", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        for (const char* method : {"GET", "HEAD", "POST"}) {
            SCOPED_TRACE(method);
            auto r = httpRequest(port, method, "/health", {{"Origin", c.origin}});
            EXPECT_EQ(r.body, std::string(method) == "HEAD" ? "" : "{\"status\":\"ok\"}\n");
            if (!c.readable) {
                // Holds for HEAD as well, so its head must carry the same Content-Length of 16
                // although no body follows.
                EXPECT_EQ(withoutDate(r.head), plain);
                continue;
            }
            // The plain answer with the two headers added, the origin echoed as sent.
            EXPECT_EQ(withoutDate(r.head),
                      plain + "Access-Control-Allow-Origin: " + c.origin + "\r\nVary: Origin\r\n");
        }
        // Asked for admitted origins too: being allowed to read "/health" opens nothing else.
        auto info = httpRequest(port, "GET", "/info", {{"Origin", c.origin}});
        EXPECT_EQ(info.header("Access-Control-Allow-Origin"), "");
    }
    // A page of the refused origin still cannot open "/ws".
    EXPECT_EQ(parseReply(
                  rawExchange(port, upgradeRequest({{"Origin", "https://evil.example"}}), 3s, true))
                  .status,
              403);
}

// A page of a site the user denied may read "/health", and learns from it
// that it was denied and for how long; one the user has not answered learns
// nothing, and a revocation in the store takes the denial back.
TEST(StatusEndpoints, HealthTellsAPageTheUserDenied) {
    PrivateDesktop home;
    std::string why;
    ASSERT_TRUE(home.start(why)) << why;
    const Process::Env env{{"XDG_CONFIG_HOME", home.dir + "/config"},
                           {"DBUS_SESSION_BUS_ADDRESS", home.bus->address()}};
    const std::string site = "https://cards.example.com", other = "https://other.example";
    const auto health = [](int port, const std::string& origin) {
        return httpRequest(port, "GET", "/health", {{"Origin", origin}});
    };
    const auto handshake = [](int port, const std::string& origin) {
        return parseReply(rawExchange(port, upgradeRequest({{"Origin", origin}}), 5s, true)).status;
    };
    struct Case {
        const char* answer;  // what the user does: an action, or "" to close the question
        bool denied;
    };
    for (const Case c : {Case{"deny", true}, Case{"", true}, Case{"session", false}}) {
        SCOPED_TRACE(c.answer);
        std::filesystem::remove_all(home.dir + "/config");
        int port;
        auto p = startMock(port, {}, env);
        // Not answered yet: the plain answer.
        EXPECT_EQ(health(port, site).header("Access-Control-Allow-Origin"), "");
        home.notifications->answerWith("");
        // Counted before the handshake: the question may be up before the
        // user's thread first looks.
        const std::size_t asked = home.notifications->prompts().size() + 1;
        std::thread user([&] {
            if (home.notifications->waitForPrompts(asked)) home.notifications->answerOpen(c.answer);
        });
        const int status = handshake(port, site);
        user.join();
        EXPECT_EQ(status, c.denied ? 403 : 101);
        const auto r = health(port, site);
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), site);
        if (c.denied) {
            const int left = std::atoi(r.header("Corvane-Origin-Denied").c_str());
            EXPECT_TRUE(left > 590 && left <= 600) << r.head;
            EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Corvane-Origin-Denied");
        } else {
            EXPECT_EQ(r.header("Corvane-Origin-Denied"), "") << r.head;
        }
        // Another site, never answered, learns nothing.
        EXPECT_EQ(health(port, other).head.find("Access-Control"), std::string::npos);
        if (!c.denied) continue;
        const Ran revoked = runToEnd({CORVANE_BINARY, "origins", "revoke", site}, isolatedEnv(env));
        EXPECT_EQ(revoked.status, 0) << revoked.err;
        EXPECT_TRUE(p->waitFor("revoked in the origin store", 2s));
        EXPECT_EQ(health(port, site).head.find("Access-Control"), std::string::npos);
    }
}

TEST(Router, ExactPathsRedirectsAndNotFound) {
    int port;
    auto p = startMock(port);
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* location;
        const char* body;
    };
    // Routes match by exact, case-sensitive path after percent-decoding: "/%68ealth" is "/health"
    // and is served without a redirect. A path with doubled slashes or dot segments gets a 301 to
    // its cleaned form, with the query carried over untouched. The link body goes to GET; POST
    // gets an empty one. Were "//a%3Fb" sent back decoded, its "?" would start a query, and the
    // decoded quote in "//%22%3E%3Cb%3E" would end the href.
    const Case cases[] = {
        {"GET", "/", 404, "", "404 page not found\n"},
        {"GET", "/health/", 404, "", "404 page not found\n"},
        {"GET", "/info/", 404, "", "404 page not found\n"},
        {"GET", "/Health", 404, "", "404 page not found\n"},
        {"PUT", "/nothing", 404, "", "404 page not found\n"},
        {"GET", "//info", 301, "/info", "<a href=\"/info\">Moved Permanently</a>.\n\n"},
        {"GET", "/x/../health?a=1&b", 301, "/health?a=1&b",
         "<a href=\"/health?a=1&b\">Moved Permanently</a>.\n\n"},
        {"POST", "/./health", 301, "/health", ""},
        {"GET", "/health?x=1", 200, "", "{\"status\":\"ok\"}\n"},
        {"GET", "/%68ealth", 200, "", "{\"status\":\"ok\"}\n"},
        // The cleaned path is escaped again, so that it names the same resource.
        {"GET", "//a%3Fb", 301, "/a%3Fb", "<a href=\"/a%3Fb\">Moved Permanently</a>.\n\n"},
        {"GET", "//x%20y?q=1", 301, "/x%20y?q=1",
         "<a href=\"/x%20y?q=1\">Moved Permanently</a>.\n\n"},
        {"GET", "//%22%3E%3Cb%3E", 301, "/%22%3E%3Cb%3E",
         "<a href=\"/%22%3E%3Cb%3E\">Moved Permanently</a>.\n\n"},
        {"GET", "//caf%C3%A9/", 301, "/caf%C3%A9/",
         "<a href=\"/caf%C3%A9/\">Moved Permanently</a>.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = httpRequest(port, c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_EQ(r.body, c.body);
        if (c.status == 404) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            // Keeps a browser from guessing another type for the text.
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
    }
}

// Every method, header and body gets the same answer: a body of any size is
// read and dropped, and the connection goes on.
TEST(Router, BodiesOfAnySizeAreRead) {
    int port;
    auto p = startMock(port);
    const std::string big(2 * 1024 * 1024, 'b');
    std::string chunked;
    // Chunk sizes are hexadecimal: 0x8000 is 32 KiB, and 64 of them make 2 MiB, as much as the
    // body sent with a Content-Length.
    for (int i = 0; i < 64; ++i) chunked += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    // All three requests go out on one connection without waiting for replies. A body byte left
    // unread would be taken for the start of the next request, so both ways of framing a body have
    // to be consumed to their exact end.
    std::string raw = rawExchange(
        port,
        "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
            std::to_string(big.size()) + "\r\n\r\n" + big +
            "POST /info HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked + "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
        5s);
    std::size_t first = raw.find("HTTP/1.1 200 OK");
    std::size_t second = raw.find("HTTP/1.1 200 OK", first + 1);
    std::size_t third = raw.find("HTTP/1.1 200 OK", second + 1);
    EXPECT_EQ(first, 0u);
    ASSERT_NE(third, std::string::npos) << raw.substr(0, 300);
    // Only the "/info" body has this field, so the chunked POST was answered by its own route.
    EXPECT_NE(raw.find("\"mode\":\"mock\""), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 16), "{\"status\":\"ok\"}\n");
    // rssKiB counts KiB, so the limit is 64 MiB, measured once the replies are in.
    EXPECT_LT(rssKiB(p->pid()), 64 * 1024);
}

TEST(Router, HeadAndKeepAlive) {
    int port;
    auto p = startMock(port);
    // Three requests on one connection; the HEAD reply has headers only.
    std::string raw =
        rawExchange(port,
                    "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "HEAD /info HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::size_t first = raw.find("HTTP/1.1 200 OK");
    std::size_t second = raw.find("HTTP/1.1 200 OK", first + 1);
    std::size_t third = raw.find("HTTP/1.1 200 OK", second + 1);
    ASSERT_NE(third, std::string::npos) << raw;
    // From the second status line up to the third: whatever the service sent for the HEAD request,
    // including any stray body.
    std::string head = raw.substr(second, third - second);
    // The length of the "/info" body a GET would get from a plain start, newline included. It
    // changes with any field or default value.
    EXPECT_NE(head.find("Content-Length: 97\r\n"), std::string::npos) << head;
    // The blank line that ends the headers is directly followed by the next reply.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(head.find("clientCount"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 16), "{\"status\":\"ok\"}\n");
}

// Every route answers only a request addressed to this service: a page whose
// own name was pointed at the loopback address (DNS rebinding) reads no
// status and opens no session.
TEST(Router, HostMustNameThisService) {
    int port;
    auto p = startMock(port);
    // Host may carry the port or leave it out; the cases use both forms.
    const std::string at = ":" + std::to_string(port);
    struct Case {
        std::string label;
        std::string hostLines;
        int status;  // 0: served
    };
    // Two kinds of refusal: 421 for a host that can be read but is not ours, 400 for one that
    // cannot be settled, such as two Host fields even when they agree. A missing Host is served,
    // while an empty one is refused.
    const Case cases[] = {
        {"localhost", "Host: localhost\r\n", 0},
        {"LOCALHOST" + at, "Host: LOCALHOST" + at + "\r\n", 0},
        {"127.0.0.1" + at, "Host: 127.0.0.1" + at + "\r\n", 0},
        {"[::1]" + at, "Host: [::1]" + at + "\r\n", 0},
        {"127.1.2.3", "Host: 127.1.2.3\r\n", 0},
        {"no Host", "", 0},
        {"evil.example", "Host: evil.example\r\n", 421},
        {"evil.example" + at, "Host: evil.example" + at + "\r\n", 421},
        {"localhost.evil.example", "Host: localhost.evil.example\r\n", 421},
        {"127.0.0.1.evil.example", "Host: 127.0.0.1.evil.example" + at + "\r\n", 421},
        {"empty", "Host: \r\n", 421},
        {"two Host fields", "Host: localhost\r\nHost: evil.example\r\n", 400},
        {"two Host fields alike", "Host: localhost\r\nHost: localhost\r\n", 400},
        {"no host[:port]", "Host: local host\r\n", 400},
    };
    // A request in two halves, so that each case can put its Host lines, or none, between them.
    // The blank line that ends the headers is in the second half.
    struct Route {
        std::string request;  // up to the Host lines
        std::string rest;
        int served;
    };
    // A complete handshake, as the 101 below shows, so that a refusal can only come from the host
    // or the origin.
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // The routes end in 200, 404, 301, 101 and 403 when the host is accepted. A refused host has
    // to replace each of these with its own status, which shows that the host is checked before
    // the path and the origin.
    const Route routes[] = {
        {"GET /health HTTP/1.1\r\n", "Connection: close\r\n\r\n", 200},
        {"HEAD /info HTTP/1.1\r\n", "Connection: close\r\n\r\n", 200},
        {"POST /info HTTP/1.1\r\n", "Content-Length: 2\r\nConnection: close\r\n\r\n{}", 200},
        {"GET /nothing HTTP/1.1\r\n", "Connection: close\r\n\r\n", 404},
        {"GET //info HTTP/1.1\r\n", "Connection: close\r\n\r\n", 301},
        {"GET /ws HTTP/1.1\r\n", upgrade, 101},
        {"GET /ws HTTP/1.1\r\n", "Origin: http://evil.example\r\n" + upgrade, 403},
    };
    for (const auto& c : cases) {
        for (const auto& r : routes) {
            // The first six characters of the rest tell the two "/ws" routes apart: "Connec" and
            // "Origin".
            SCOPED_TRACE(c.label + ": " + r.request + r.rest.substr(0, 6));
            auto reply = parseReply(rawExchange(port, r.request + c.hostLines + r.rest, 3s, true));
            if (c.status == 0) {
                EXPECT_EQ(reply.status, r.served);
                continue;
            }
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(reply.header("Date").empty());
            EXPECT_EQ(reply.header("Upgrade"), "");
            const std::string body =
                c.status == 400
                    ? "Bad Request\n"
                    : "Misdirected Request: this service does not answer for that host\n";
            // Expected for HEAD too, which announces the length but sends no body; hence the
            // condition below.
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
            if (r.request.rfind("HEAD", 0) != 0) {
                EXPECT_EQ(reply.body, body);
            }
        }
    }
    EXPECT_TRUE(p->waitFor(
        "Refused a request for host \"localhost.evil.example\": not a name of this service"));
    EXPECT_TRUE(p->waitFor("Refused a request: it has 2 Host fields"));
    EXPECT_TRUE(p->waitFor("Refused a request: its host cannot be read: \"local host\""));
    // No session was opened by a refused request.
    EXPECT_EQ(infoHolding(port, "\"clientCount\":0").find("\"clientCount\":0"), 1u);

    // An old client's request without Host, and a target that names its host
    // itself, which then stands for Host.
    auto old = parseReply(rawExchange(port, "GET /health HTTP/1.0\r\n\r\n"));
    // The reply takes the version of the request, and this request ends its connection without a
    // Connection header.
    EXPECT_EQ(old.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << old.head;
    EXPECT_EQ(old.body, "{\"status\":\"ok\"}\n");
    // In this request and the next, target and Host name different hosts, once each way round, so
    // the outcome tells which of them was used.
    EXPECT_EQ(parseReply(rawExchange(port,
                                     "GET http://evil.example/health HTTP/1.1\r\nHost: "
                                     "localhost\r\nConnection: close\r\n\r\n"))
                  .status,
              421);
    EXPECT_EQ(parseReply(rawExchange(port, "GET http://localhost" + at +
                                               "/health HTTP/1.1\r\nHost: evil.example\r\n"
                                               "Connection: close\r\n\r\n"))
                  .body,
              "{\"status\":\"ok\"}\n");
    // A refusal keeps the connection for the next request.
    std::string both = rawExchange(port,
                                   "GET /info HTTP/1.1\r\nHost: evil.example\r\n\r\n"
                                   "GET /health HTTP/1.1\r\nHost: localhost\r\n"
                                   "Connection: close\r\n\r\n");
    EXPECT_EQ(both.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << both;
    // The last 16 bytes are the "/health" body, so the second request was answered on the
    // connection that had just been refused.
    EXPECT_EQ(both.substr(both.size() - 16), "{\"status\":\"ok\"}\n");
}

// An address of this machine that is not a loopback one, or "" when it has
// none.
std::string otherAddress() {
    ifaddrs* all = nullptr;
    // On failure no list was allocated, so there is nothing to free.
    if (getifaddrs(&all) != 0) return "";
    std::string out;
    for (ifaddrs* a = all; a && out.empty(); a = a->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read. Only IPv4 is considered.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto addr = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        if (!addr.is_loopback()) out = addr.to_string();
    }
    // The text in out is a copy and outlives the list.
    freeifaddrs(all);
    return out;
}

// One request with "Connection: close" to address:port, the whole reply.
std::string exchangeAt(const std::string& address, int port, const std::string& host) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(address),
                                     static_cast<unsigned short>(port));
    // Up to 100 tries 20 ms apart, about two seconds, for a service that is not listening yet.
    for (int i = 0; i < 100; ++i) {
        // A socket whose connect failed is not reliably usable for another try, so each try gets a
        // new one; the assignment closes the old one.
        s = asio::ip::tcp::socket(ioc);
        s.connect(ep, ec);
        if (!ec) break;
        std::this_thread::sleep_for(20ms);
    }
    // Still set only if the last try failed too; the caller then gets an empty reply.
    if (ec) return "";
    const std::string req =
        "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    std::string out;
    // Reads until the service closes, which the "Connection: close" above asks for; without that
    // header this could block. The end of the stream arrives as an error in ec and is the normal
    // outcome, so it is not checked, and a failed write shows only as a missing reply.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

// Told to listen on an address of the network (or on every address), the
// service also answers for that address as the client named it, and still
// for no other name.
TEST(Router, HostOfANetworkAddress) {
    const std::string address = otherAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
    // The empty string stands for listening on every address. Both rounds must give the same
    // answers.
    for (const std::string& listen : {address, std::string()}) {
        SCOPED_TRACE("-host " + listen);
        const int port = freePort();
        auto p = startService({"-mock", "-host", listen, "-port", std::to_string(port)});
        const std::string at = ":" + std::to_string(port);
        struct Case {
            std::string host;
            int status;
        };
        // localhost stays a valid name even though the connection goes to the network address. The
        // last host begins like a loopback address and ends with the real one; it can be read but
        // is neither, so it gets 421 and not 400.
        const Case cases[] = {
            {address + at, 200},           {address, 200},
            {"localhost" + at, 200},       {"evil.example" + at, 421},
            {"127.0.0.2." + address, 421},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host);
            // Each exchange connects to the same network address; only the Host text varies.
            EXPECT_EQ(parseReply(exchangeAt(address, port, c.host)).status, c.status);
        }
    }
}

}  // namespace
}  // namespace corvane::test
