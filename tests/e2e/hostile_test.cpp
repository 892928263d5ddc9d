// Hostile input on a live service: frames that break RFC 6455, messages over
// the size limit, connections dropped half-way. The service answers as RFC
// 6455 says, serves everyone else, and keeps no descriptor or memory behind.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string frame(uint8_t first, const std::string& payload, bool masked = true, int64_t lenOverride = -1) {
    std::string f(1, static_cast<char>(first));
    const uint64_t len = lenOverride >= 0 ? static_cast<uint64_t>(lenOverride) : payload.size();
    const uint8_t mask = masked ? 0x80 : 0;
    if (len < 126) {
        f.push_back(static_cast<char>(mask | len));
    } else if (len < 65536) {
        f.push_back(static_cast<char>(mask | 126));
        f.push_back(static_cast<char>(len >> 8));
        f.push_back(static_cast<char>(len & 0xFF));
    } else {
        f.push_back(static_cast<char>(mask | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return f;
}

std::string closePayload(uint16_t code, const std::string& reason = "") {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return p + reason;
}

struct RawClient {
    asio::io_context ioc;
    tcp::socket s{ioc};
    explicit RawClient(int port) {
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        asio::write(s, asio::buffer(upgradeRequest()));
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n");
    }
    // The status code of the service's close frame, or -1 when none came.
    int closeCode(std::chrono::milliseconds timeout = 3s) {
        std::string got;
        char buf[512];
        std::function<void()> more = [&] {
            s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
                got.append(buf, n);
                if (!ec) more();
            });
        };
        more();
        ioc.run_for(timeout);
        if (got.size() >= 4 && (static_cast<uint8_t>(got[0]) & 0x0F) == 0x8)
            return (static_cast<uint8_t>(got[2]) << 8) | static_cast<uint8_t>(got[3]);
        return -1;
    }
};



TEST(Hostile, ProtocolViolationsGetCloseCodes) {
    int port;
    auto service = startMock(port);
    struct Case {
        const char* label;
        std::string bytes;
        int code;
    };
    const std::string big(126, 'x');
    const Case cases[] = {
        {"reserved bit", frame(0x81 | 0x40, "{}"), 1002},
        {"unknown opcode", frame(0x83, "{}"), 1002},
        {"unmasked frame", frame(0x81, "{}", false), 1002},
        {"long control frame", frame(0x89, big), 1002},
        {"fragmented control frame", frame(0x09, "x"), 1002},
        {"continuation outside a message", frame(0x80, "x"), 1002},
        {"data frame inside a fragmented message", frame(0x01, "{") + frame(0x81, "}"), 1002},
        {"close code that may not be received", frame(0x88, closePayload(1005)), 1002},
        {"close code below 1000", frame(0x88, closePayload(999)), 1002},
        {"close reason not UTF-8", frame(0x88, closePayload(1000, "\xFF")), 1002},
        {"text not UTF-8", frame(0x81, "\"\xC3\""), 1007},
        {"message over 16 MiB", frame(0x82, "", true, 16 * 1024 * 1024 + 1), 1009},
        {"fragments over 16 MiB", frame(0x02, "", true, 16 * 1024 * 1024) + frame(0x80, "xx"), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawClient raw(port);
        asio::write(raw.s, asio::buffer(c.bytes));
        if (c.label == std::string("fragments over 16 MiB")) {
            // Send the 16 MiB of the first fragment; the second tips it over.
            std::string first = frame(0x02, std::string(16 * 1024 * 1024, 'a'));
            RawClient raw2(port);
            asio::write(raw2.s, asio::buffer(first));
            asio::write(raw2.s, asio::buffer(frame(0x80, "xx")));
            EXPECT_EQ(raw2.closeCode(), c.code);
            continue;
        }
        EXPECT_EQ(raw.closeCode(), c.code);
        // Everyone else is still served.
        auto ok = WsClient::connect(port);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->result("GetChipIdentifier", "[]"), "\"\"");
    }
    // Exactly 16 MiB is within the limit.
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    std::string msg = "{\"id\":\"big\",\"method\":\"GetChipIdentifier\",\"args\":[\"" +
                      std::string(16 * 1024 * 1024 - 60, 'a');
    msg += std::string(16 * 1024 * 1024 - msg.size() - 3, 'b') + "\"]}";
    ASSERT_EQ(msg.size(), 16u * 1024 * 1024);
    EXPECT_EQ(c->call(msg, 10s), R"({"id":"big","method":"","args":null,"result":""})");
}

TEST(Hostile, DroppedConnectionsLeaveNothingBehind) {
    int port;
    auto service = startMock(port);
    // Warm up, so that the allocator's first growth is not counted.
    for (int i = 0; i < 50; ++i) {
        auto c = WsClient::connect(port);
        ASSERT_TRUE(c);
        c->result("ConnectToReader", R"(["r"])");
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t fds = openDescriptors(service->pid());
    const long rss = rssKiB(service->pid());
    for (int i = 0; i < 1000; ++i) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        switch (i % 4) {
            case 0: asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nConn"))); break;
            case 1: asio::write(s, asio::buffer(upgradeRequest().substr(0, 60))); break;
            case 2: {
                asio::write(s, asio::buffer(upgradeRequest()));
                asio::streambuf head;
                asio::read_until(s, head, "\r\n\r\n");
                asio::write(s, asio::buffer(frame(0x81, std::string(100, 'x')).substr(0, 40)));
                break;
            }
            case 3: {
                asio::write(s, asio::buffer(upgradeRequest()));
                asio::streambuf head;
                asio::read_until(s, head, "\r\n\r\n");
                asio::write(s, asio::buffer(frame(0x81, "", true, 70000).substr(0, 10)));
                break;
            }
        }
        s.close();
    }
    // The service notices each drop; give it a moment.
    for (int i = 0; i < 100 && openDescriptors(service->pid()) > fds; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(openDescriptors(service->pid()), fds);
    if (!kSanitized) {
        EXPECT_LT(rssKiB(service->pid()) - rss, 4096) << "KiB grown";
    }
    EXPECT_NE(infoHolding(port, "\"clientCount\":0").find("\"clientCount\":0"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
