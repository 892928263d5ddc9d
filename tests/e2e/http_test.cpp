// The HTTP front and the status endpoints, byte for byte over real sockets.
#include <gtest/gtest.h>

#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

TEST(StatusEndpoints, HealthAndInfoBodies) {
    int port;
    auto p = startMock(port, {"-token", "t0k", "-ephemeral", "-reader-index", "2"});
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        auto r = httpRequest(port, method, "/health");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Content-Length"), "16");
        EXPECT_FALSE(r.header("Date").empty());
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    }
    const std::string none =
        "{\"clientCount\":0,\"ephemeral\":true,\"hasAuth\":true,\"mode\":\"mock\",\"readerIndex\":"
        "2,\"status\":\"ok\"}\n";
    EXPECT_EQ(httpRequest(port, "GET", "/info").body, none);
    // No token is asked for, and a wrong one changes nothing.
    EXPECT_EQ(httpRequest(port, "GET", "/info", {{"Authorization", "Bearer nope"}}).body, none);
    auto client = WsClient::connect(port, {{"Authorization", "Bearer t0k"}});
    ASSERT_TRUE(client);
    EXPECT_EQ(infoHolding(port, "\"clientCount\":1"),
              "{\"clientCount\":1,\"ephemeral\":true,\"hasAuth\":true,\"mode\":\"mock\","
              "\"readerIndex\":2,\"status\":\"ok\"}\n");
    EXPECT_EQ(p->err().find("t0k"), std::string::npos);
}

TEST(StatusEndpoints, PlainStartInfo) {
    int port;
    auto p = startMock(port);
    // Mock mode differs from a plain start only in "mode".
    EXPECT_EQ(httpRequest(port, "GET", "/info").body,
              "{\"clientCount\":0,\"ephemeral\":false,\"hasAuth\":false,\"mode\":\"mock\","
              "\"readerIndex\":-1,\"status\":\"ok\"}\n");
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
    for (int i = 0; i < 64; ++i) chunked += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    std::string raw = rawExchange(
        port,
        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
            "\r\n\r\n" + big +
            "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
            "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        5s);
    std::size_t first = raw.find("HTTP/1.1 200 OK");
    std::size_t second = raw.find("HTTP/1.1 200 OK", first + 1);
    std::size_t third = raw.find("HTTP/1.1 200 OK", second + 1);
    EXPECT_EQ(first, 0u);
    ASSERT_NE(third, std::string::npos) << raw.substr(0, 300);
    EXPECT_NE(raw.find("\"mode\":\"mock\""), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 16), "{\"status\":\"ok\"}\n");
    EXPECT_LT(rssKiB(p->pid()), 64 * 1024);
}

TEST(Router, HeadAndKeepAlive) {
    int port;
    auto p = startMock(port);
    // Three requests on one connection; the HEAD reply has headers only.
    std::string raw = rawExchange(port,
                                  "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "HEAD /info HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t first = raw.find("HTTP/1.1 200 OK");
    std::size_t second = raw.find("HTTP/1.1 200 OK", first + 1);
    std::size_t third = raw.find("HTTP/1.1 200 OK", second + 1);
    ASSERT_NE(third, std::string::npos) << raw;
    std::string head = raw.substr(second, third - second);
    EXPECT_NE(head.find("Content-Length: 97\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(head.find("clientCount"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 16), "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace corvane::test
