// A session's deadlines and pings, on a service in the test's own process
// with limits of milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "in_process.h"
#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client of our own framing: it never answers a ping by itself.
struct Raw {
    asio::io_context ioc;
    tcp::socket s{ioc};
    Clock::time_point admitted;
    explicit Raw(int port) {
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        asio::write(s, asio::buffer(upgradeRequest()));
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n");
        admitted = Clock::now();
    }
    void frame(uint8_t first, const std::string& payload) {
        std::string f{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
        f.append("\0\0\0\0", 4);  // a mask of zeros leaves the payload as it is
        f += payload;
        asio::write(s, asio::buffer(f));
    }
    // When the service ends the connection, reading (and dropping) what it
    // sends meanwhile; nullopt when it is still open after `within`.
    std::optional<milliseconds> endedAfter(milliseconds within, std::function<void()> tick = {}) {
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            char buf[4096];
            boost::system::error_code ec;
            while (!ec) s.read_some(asio::buffer(buf), ec);
            ended = true;
        });
        const auto until = Clock::now() + within;
        while (!ended && Clock::now() < until) {
            if (tick) tick();
            std::this_thread::sleep_for(50ms);
        }
        const auto at = Clock::now();
        const bool byService = ended.load();
        if (!byService) {
            boost::system::error_code ec;
            s.shutdown(tcp::socket::shutdown_both, ec);
        }
        reader.join();
        if (!byService) return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(at - admitted);
    }
};

struct Session : InProcess {};

// A client that answers no ping is dropped once the read deadline passes,
// silently; one whose library answers the service's pings stays.
TEST_F(Session, ReadDeadlineMovesOnlyWithPongs) {
    Limits l;
    l.readDeadline = 600ms;
    l.pingInterval = 200ms;
    start(l);
    auto live = WsClient::connect(port);
    ASSERT_TRUE(live);
    Raw deaf(port);
    int n = 0;
    auto ended = deaf.endedAfter(3s, [&] {
        // Requests alone would not keep a client: its pong answers do.
        EXPECT_EQ(live->result("GetChipIdentifier", "[]"), "\"\"") << n;
        ++n;
    });
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended, 590ms);
    EXPECT_LT(*ended, bound(1200ms));
    // The live one stays well past the deadline.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(live->result("GetChipIdentifier", "[]"), "\"\"");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(live->pingsSeen(), 4u);
    EXPECT_FALSE(live->ended());
}

// Pongs keep a connection, but not a message that never ends: one begun and
// then left with only pongs behind it is dropped at the message deadline.
TEST_F(Session, AnUnfinishedMessageHasItsOwnDeadline) {
    Limits l;
    l.readDeadline = 10s;
    l.messageDeadline = 400ms;
    start(l);
    Raw r(port);
    r.frame(0x01, R"({"id":)");  // a text message's first fragment
    auto ended = r.endedAfter(3s, [&] { r.frame(0x8A, ""); });
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended, 390ms);
    EXPECT_LT(*ended, bound(1s));
    // The same pongs, with every message finished, keep a connection.
    Raw idle(port);
    EXPECT_FALSE(idle.endedAfter(1s, [&] { idle.frame(0x8A, ""); }));
}

}  // namespace
}  // namespace corvane::test
