// The HTTP front's time limits and its cap on connections, on a service in
// the test's own process with limits of milliseconds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "in_process.h"
#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Conn {
    asio::io_context ioc;
    tcp::socket s{ioc};
    Clock::time_point opened;
    explicit Conn(int port) {
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        opened = Clock::now();
    }
    void send(const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }
    // Reads until the service closes the connection or `within` passes: how
    // long after opening it closed (nullopt: still open), and what came.
    std::optional<milliseconds> closed(milliseconds within, std::string& got) {
        char buf[4096];
        bool eof = false;
        std::function<void()> more = [&] {
            s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
                got.append(buf, n);
                if (ec) {
                    eof = true;
                    return;
                }
                more();
            });
        };
        more();
        ioc.run_for(within);
        if (!eof) return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(Clock::now() - opened);
    }
};

struct ServerLimits : InProcess {};

// What the service in this process logs meanwhile, from a file standing in
// for standard error.
class LogCapture {
public:
    LogCapture() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        char name[] = "/tmp/corvane-log-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        dup2(fd_, STDERR_FILENO);
    }
    ~LogCapture() {
        dup2(saved_, STDERR_FILENO);
        close(fd_);
        close(saved_);
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Whether a line ends with text.
    bool has(const std::string& text) const {
        std::ifstream in(path_);
        for (std::string l; std::getline(in, l);)
            if (l.size() >= text.size() &&
                l.compare(l.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }

private:
    int saved_ = -1;
    int fd_ = -1;
    std::string path_;
};

TEST_F(ServerLimits, RequestHeaderMustCompleteInTime) {
    Limits l;
    l.headerTimeout = 150ms;
    start(l);
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"half a header", "GET /health HTTP/1.1\r\nHost: localhost\r\n"},
        {"a body that stops",
         "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Conn conn(port);
        if (!c.bytes.empty()) conn.send(c.bytes);
        std::string got;
        auto after = conn.closed(2s, got);
        ASSERT_TRUE(after);
        EXPECT_GE(*after, 140ms);
        EXPECT_LT(*after, bound(1s));
        EXPECT_EQ(got, "");  // closed quietly
    }
    // A body that keeps coming, however slowly, is read to its end.
    Conn slow(port);
    slow.send(
        "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\nConnection: "
        "close\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(60ms);
        slow.send("x");
    }
    std::string got;
    ASSERT_TRUE(slow.closed(2s, got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

TEST_F(ServerLimits, IdleKeepAliveConnectionsClose) {
    Limits l;
    l.keepAliveIdle = 250ms;
    start(l);
    Conn conn(port);
    const std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    conn.send(req);
    std::this_thread::sleep_for(150ms);
    // Within the idle limit the next request is served, and the clock starts again.
    conn.send(req);
    const auto lastSent = Clock::now();
    std::string got;
    auto after = conn.closed(2s, got);
    ASSERT_TRUE(after);
    const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - lastSent);
    EXPECT_GE(idle, 240ms);
    EXPECT_LT(idle, bound(1s));
    std::size_t replies = 0;
    for (auto p = got.find("HTTP/1.1 200 OK"); p != std::string::npos;
         p = got.find("HTTP/1.1 200 OK", p + 1))
        ++replies;
    EXPECT_EQ(replies, 2u);
}

TEST_F(ServerLimits, ConnectionsOverTheCapAreClosedAtOnce) {
    Limits l;
    l.maxConnections = 3;
    start(l);
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(WsClient::connect(port));
        ASSERT_TRUE(held.back());
    }
    Conn over(port);
    over.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string got;
    auto after = over.closed(1s, got);
    ASSERT_TRUE(after);
    EXPECT_LT(*after, bound(200ms));
    EXPECT_EQ(got, "");
    // Those admitted are served meanwhile, and a freed slot takes a new client.
    EXPECT_EQ(held[0]->result("GetChipIdentifier", "[]"), "\"\"");
    held.pop_back();
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
        std::this_thread::sleep_for(20ms);
        status = httpRequest(port, "GET", "/health").status;
    }
    EXPECT_EQ(status, 200);
}

// One origin's clients fill its share of the sessions and no more: other
// origins and programs without an Origin still get in, and a session that
// ends makes room for the same origin again.
TEST_F(ServerLimits, EachOriginHoldsItsShareOfSessions) {
    Limits l;
    l.maxConnections = 16;
    l.sessionsPerOrigin = 2;
    start(l);
    LogCapture log;
    const Headers pageA = {{"Origin", "http://localhost:3000"}};
    // The same origin as admission compares them: without regard to case.
    const Headers pageAUpper = {{"Origin", "HTTP://LOCALHOST:3000"}};
    const Headers pageB = {{"Origin", "http://127.0.0.1:3000"}};
    std::vector<std::unique_ptr<WsClient>> a, b, none;
    for (const Headers* h : {&pageA, &pageAUpper}) {
        a.push_back(WsClient::connect(port, *h));
        ASSERT_TRUE(a.back());
    }
    auto refusal = [&](const Headers& h) {
        return parseReply(rawExchange(port, upgradeRequest(h), 2s, true));
    };
    for (const Headers* h : {&pageA, &pageAUpper}) {
        auto r = refusal(*h);
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.body,
                  "Too Many Requests: this origin holds as many sessions as one origin may (2); "
                  "close one first\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_TRUE(
        log.has("Failed to upgrade connection: too many sessions of origin "
                "\"HTTP://LOCALHOST:3000\" (at most 2 at once)"));
    // Another origin, and programs without one (a group of their own).
    for (int i = 0; i < 2; ++i) {
        b.push_back(WsClient::connect(port, pageB));
        ASSERT_TRUE(b.back());
        none.push_back(WsClient::connect(port));
        ASSERT_TRUE(none.back());
    }
    EXPECT_EQ(refusal(pageB).status, 429);
    EXPECT_EQ(refusal({}).status, 429);
    EXPECT_TRUE(log.has(
        "Failed to upgrade connection: too many sessions of clients without an origin (at most 2 "
        "at once)"));
    // A refusal keeps no place: the sessions admitted are served meanwhile.
    EXPECT_EQ(a[0]->result("GetChipIdentifier", "[]"), "\"\"");
    EXPECT_EQ(none[1]->result("GetChipIdentifier", "[]"), "\"\"");
    // One of the origin's sessions ends: the origin gets in again, once.
    a[0]->close(1000);
    a.erase(a.begin());
    std::unique_ptr<WsClient> again;
    for (int i = 0; i < 50 && !again; ++i) {
        again = WsClient::connect(port, pageA);
        if (!again) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result("GetChipIdentifier", "[]"), "\"\"");
    EXPECT_EQ(refusal(pageA).status, 429);
}

}  // namespace
}  // namespace corvane::test
