// Hostile input on a live service: frames that break RFC 6455, messages over
// the size limit, connections dropped half-way. The service answers as RFC
// 6455 says, serves everyone else, and keeps no descriptor or memory behind.
#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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
        {"reserved bit", clientFrame(0x81 | 0x40, "{}"), 1002},
        {"unknown opcode", clientFrame(0x83, "{}"), 1002},
        {"unmasked frame", clientFrame(0x81, "{}", false), 1002},
        {"long control frame", clientFrame(0x89, big), 1002},
        {"fragmented control frame", clientFrame(0x09, "x"), 1002},
        {"continuation outside a message", clientFrame(0x80, "x"), 1002},
        {"data frame inside a fragmented message", clientFrame(0x01, "{") + clientFrame(0x81, "}"),
         1002},
        {"close code that may not be received", clientFrame(0x88, closePayload(1005)), 1002},
        {"close code below 1000", clientFrame(0x88, closePayload(999)), 1002},
        {"close reason not UTF-8", clientFrame(0x88, closePayload(1000, "\xFF")), 1002},
        {"text not UTF-8", clientFrame(0x81, "\"\xC3\""), 1007},
        {"message over 16 MiB", clientFrame(0x82, "", true, 16 * 1024 * 1024 + 1), 1009},
        {"fragments over 16 MiB",
         clientFrame(0x02, "", true, 16 * 1024 * 1024) + clientFrame(0x80, "xx"), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawWsClient raw(port);
        raw.send(c.bytes);
        if (c.label == std::string("fragments over 16 MiB")) {
            // Send the 16 MiB of the first fragment; the second tips it over.
            std::string first = clientFrame(0x02, std::string(16 * 1024 * 1024, 'a'));
            RawWsClient raw2(port);
            raw2.send(first);
            raw2.send(clientFrame(0x80, "xx"));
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
            case 0:
                asio::write(
                    s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: localhost\r\nConn")));
                break;
            case 1:
                asio::write(s, asio::buffer(upgradeRequest().substr(0, 60)));
                break;
            case 2: {
                asio::write(s, asio::buffer(upgradeRequest()));
                asio::streambuf head;
                asio::read_until(s, head, "\r\n\r\n");
                asio::write(s,
                            asio::buffer(clientFrame(0x81, std::string(100, 'x')).substr(0, 40)));
                break;
            }
            case 3: {
                asio::write(s, asio::buffer(upgradeRequest()));
                asio::streambuf head;
                asio::read_until(s, head, "\r\n\r\n");
                asio::write(s, asio::buffer(clientFrame(0x81, "", true, 70000).substr(0, 10)));
                break;
            }
        }
        s.close();
    }
    // The service notices each drop; give it a moment.
    for (int i = 0; i < 100 && openDescriptors(service->pid()) > fds; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(openDescriptors(service->pid()), fds);
    if (!kSanitized) {
        EXPECT_LT(rssKiB(service->pid()) - rss, 4096) << "KiB grown";
    }
    EXPECT_NE(infoHolding(port, "\"clientCount\":0").find("\"clientCount\":0"), std::string::npos);
}

// A header too long for the parser once ended the process. Over the limits
// (a line of 16 KiB as "Name: value", a block of 64 KiB) a request gets 431
// and its connection closes; the service goes on.
TEST(Hostile, LongHeadersGet431) {
    int port;
    auto service = startMock(port);
    const std::string big(70000, 'a');
    std::string protocols;
    for (int i = 0; i < 12000; ++i) protocols += (i ? ", p" : "p") + std::to_string(i);
    std::string shortLines;
    for (int i = 0; i < 900; ++i)
        shortLines += "X-" + std::to_string(i) + ": " + std::string(70, 'v') + "\r\n";
    // The last field, "X-Line: vvv...", n bytes without its line's end.
    auto line = [](std::size_t n) { return "X-Line: " + std::string(n - 8, 'd') + "\r\n\r\n"; };
    // A request whose header, from its first byte to its blank line's end, is n bytes.
    auto block = [](std::size_t n) {
        std::string r = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
        for (int i = 0; n - r.size() > 8000 + 2; ++i)
            r += "X-" + std::to_string(i) + ": " + std::string(7000, 'f') + "\r\n";
        return r + "X-Last: " + std::string(n - r.size() - 12, 'g') + "\r\n\r\n";
    };
    struct Case {
        const char* label;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"70,000-byte value",
         "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Long: " + big + "\r\n\r\n", 431},
        {"70,000-byte name", "GET /health HTTP/1.1\r\nHost: localhost\r\n" + big + ": v\r\n\r\n",
         431},
        {"12,000 subprotocols", upgradeRequest({{"Sec-WebSocket-Protocol", protocols}}), 431},
        {"a line over 16 KiB",
         "GET /health HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(17 * 1024, 'b') +
             "\r\n\r\n",
         431},
        {"short lines over 64 KiB",
         "GET /health HTTP/1.1\r\nHost: localhost\r\n" + shortLines + "\r\n", 431},
        {"a line under 16 KiB",
         "GET /health HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(15 * 1024, 'c') +
             "\r\n\r\n",
         200},
        {"a line of 16,384 bytes", "GET /health HTTP/1.1\r\nHost: localhost\r\n" + line(16384),
         200},
        {"a line of 16,385 bytes", "GET /health HTTP/1.1\r\nHost: localhost\r\n" + line(16385),
         431},
        {"a header of 65,536 bytes", block(65536), 200},
        {"a header of 65,537 bytes", block(65537), 431},
        {"blanks around the value do not count",
         "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Line:  " + std::string(16384 - 8, 'e') +
             " \t\r\n\r\n",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = parseReply(rawExchange(port, c.request, 3s, true));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 431) {
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
        }
        EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
    }
    EXPECT_FALSE(service->waitExit(0ms));
}

// Sends one masked frame on many connections at once and collects, for each,
// the first frame the service sends back (an answer, or a close frame).
struct Flood {
    explicit Flood(int port, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) conns.push_back(std::make_unique<RawWsClient>(port));
    }
    // What each connection got: "answer", "close NNNN" or "nothing".
    std::vector<std::string> send(const std::string& bytes, std::chrono::milliseconds timeout) {
        std::vector<std::string> got(conns.size());
        std::vector<std::vector<char>> bufs(conns.size(), std::vector<char>(256));
        asio::io_context ioc;
        std::vector<std::unique_ptr<tcp::socket>> socks;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            auto s = std::make_unique<tcp::socket>(ioc, tcp::v4(), conns[i]->socket().release());
            asio::async_write(*s, asio::buffer(bytes),
                              [](boost::system::error_code, std::size_t) {});
            s->async_read_some(
                asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, std::size_t n) {
                    if (ec || n < 2) {
                        got[i] = "nothing";
                    } else if ((static_cast<uint8_t>(bufs[i][0]) & 0x0F) == 0x8 && n >= 4) {
                        got[i] = "close " + std::to_string((static_cast<uint8_t>(bufs[i][2]) << 8) |
                                                           static_cast<uint8_t>(bufs[i][3]));
                    } else {
                        got[i] = "answer";
                    }
                });
            socks.push_back(std::move(s));
        }
        ioc.run_for(timeout);
        for (auto& g : got)
            if (g.empty()) g = "nothing";
        return got;
    }
    std::vector<std::unique_ptr<RawWsClient>> conns;
};

// 64 messages of 16 MiB at once are four times the memory budget: the
// service holds no more than its budget (plus what it needs anyway), answers
// each message or closes its connection with 1009 or 1013, and answers a
// neighbour throughout.
TEST(Hostile, MemoryBudgetHoldsUnderLargeMessages) {
    int port;
    auto service = startMock(port);
    auto neighbour = WsClient::connect(port);
    ASSERT_TRUE(neighbour);
    ASSERT_EQ(neighbour->result("GetChipIdentifier", "[]"), "\"\"");
    const long before = rssKiB(service->pid());

    std::string msg = R"({"id":"big","method":"GetChipIdentifier","args":[")";
    msg += std::string(16 * 1024 * 1024 - msg.size() - 3, 'a') + "\"]}";
    const std::string bytes = clientFrame(0x82, msg);
    Flood flood(port, 64);
    std::atomic<bool> done{false};
    std::atomic<int> neighbourAnswers{0}, neighbourMisses{0};
    std::thread side([&] {
        while (!done) {
            if (neighbour->result("GetChipIdentifier", "[]", bound(2s)) == "\"\"")
                ++neighbourAnswers;
            else
                ++neighbourMisses;
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto got = flood.send(bytes, bound(30s));
    done = true;
    side.join();
    std::map<std::string, int> outcomes;
    for (const auto& g : got) ++outcomes[g];
    for (const auto& [what, n] : outcomes) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(what == "answer" || what == "close 1009" || what == "close 1013") << n;
    }
    std::string seen;
    for (const auto& [what, n] : outcomes) seen += what + ": " + std::to_string(n) + "; ";
    EXPECT_GT(outcomes["answer"], 0) << seen;
    EXPECT_GT(neighbourAnswers.load(), 0);
    EXPECT_EQ(neighbourMisses.load(), 0);
    if (!kSanitized) {
        const long peak = peakRssKiB(service->pid());
        EXPECT_LT(peak - before, 256 * 1024 + 64 * 1024) << "KiB over the start";
    }
    EXPECT_EQ(neighbour->result("GetChipIdentifier", "[]"), "\"\"");
}

// A message that would take many times its size to parse ("0,0,0...") meets
// the parse ceiling: refused as too large (1009), the memory given back.
TEST(Hostile, ParseBlowUpIsRefused) {
    int port;
    auto service = startMock(port);
    std::string msg = R"({"id":"z","method":"GetChipIdentifier","args":[)";
    while (msg.size() < 16 * 1024 * 1024 - 8) msg += "0,";
    msg += "0]}";
    const long before = rssKiB(service->pid());
    Flood one(port, 1);
    EXPECT_EQ(one.send(clientFrame(0x82, msg), bound(20s)), std::vector<std::string>{"close 1009"});
    Flood many(port, 8);
    for (const auto& g : many.send(clientFrame(0x82, msg), bound(30s)))
        EXPECT_TRUE(g == "close 1009" || g == "close 1013") << g;
    if (!kSanitized) {
        EXPECT_LT(peakRssKiB(service->pid()) - before, 256 * 1024 + 64 * 1024)
            << "KiB over the start";
    }
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->result("GetChipIdentifier", "[]"), "\"\"");
}

// A request of under 4 KiB that takes more than a thread's first block of
// request memory to parse: an APDU of 1,900 bytes as an array of numbers, as
// the JavaScript client sends one. Thousands of them, on one connection and
// on many at once (sharing the I/O threads), are each answered, and what
// they took is given back.
TEST(Hostile, SmallRequestsThatNeedMoreMemoryAreEachAnswered) {
    int port;
    auto service = startMock(port);
    std::string apdu = "[0";
    for (int i = 1; i < 1900; ++i) apdu += ",0";
    const std::string args = R"(["r",0,)" + apdu + "]]";
    ASSERT_LT(rpc("999", "SendRawCmd", args).size(), 4096u);
    // Sends n requests on c; the first that is not answered, or n.
    auto run = [&](WsClient& c, int n) {
        if (c.result("ConnectToReader", R"(["r"])") != "true") return 0;
        for (int i = 0; i < n; ++i)
            if (c.result("SendRawCmd", args, bound(5s)) != "\"YQA=\"") return i;
        return n;
    };
    {
        auto warm = WsClient::connect(port);
        ASSERT_TRUE(warm);
        ASSERT_EQ(run(*warm, 20), 20);
    }
    // The clients connect first: the I/O threads they bring are not what
    // their requests leave behind.
    constexpr int kClients = 16, kEach = 250;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(WsClient::connect(port));
        ASSERT_TRUE(clients.back());
        ASSERT_EQ(clients.back()->result("GetChipIdentifier", "[]"), "\"\"");
    }
    const long before = rssKiB(service->pid());
    auto one = WsClient::connect(port);
    ASSERT_TRUE(one);
    EXPECT_EQ(run(*one, 3000), 3000);

    std::vector<int> answered(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { answered[i] = run(*clients[i], kEach); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], kEach) << "client " << i;
    if (!kSanitized) {
        EXPECT_LT(rssKiB(service->pid()) - before, 4096) << "KiB grown";
    }
    EXPECT_EQ(service->err().find("needs more memory"), std::string::npos);
}

// Client texts cannot forge a log line or drive a terminal.
TEST(Hostile, ClientTextsInTheLogAreEscaped) {
    int port;
    auto service = startMock(port);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    struct Case {
        const char* label;
        std::string method;
        std::string args;
        std::string line;  // what the log shows
    };
    const Case cases[] = {
        {"newline and a forged stamp", "SetCardType", R"(["r","x\n2026/01/01 00:00:00 forged"])",
         R"([device_0] Card type set to: x\n2026/01/01 00:00:00 forged for reader: r)"},
        {"terminal escape", "SetCardType", R"(["r","\u001b[31mred"])",
         R"([device_0] Card type set to: \x1b[31mred for reader: r)"},
        {"line separator in an alias", "DisconnectFromReader", R"(["a\u2028b"])",
         R"([device_0] Disconnected from reader: a\u2028b)"},
        {"DEL and a C1 control", "DisconnectFromReader", R"(["a\u007fb\u009bc"])",
         R"([device_0] Disconnected from reader: a\x7fb\u009bc)"},
        {"printable text stays as it is", "DisconnectFromReader", "[\"caf\u00e9 \\\\ \\\"q\\\"\"]",
         "[device_0] Disconnected from reader: caf\xC3\xA9 \\ \"q\""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        c->result(cs.method, cs.args);
        EXPECT_TRUE(service->waitFor(cs.line + "\n", 2s)) << service->err();
    }
    const std::string err = service->err();
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find("\n2026/01/01"), std::string::npos);
    EXPECT_EQ(err.find("\xE2\x80\xA8"), std::string::npos);
}

// At most 64 jobs of one connection run at once; the next answers its process
// id and an Error notification at once.
TEST(Hostile, EncodingJobsAreBoundedPerConnection) {
    int port;
    auto service = startMock(port);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    for (int i = 0; i < 70; ++i)
        c->sendText(rpc("j" + std::to_string(i), "EncodeFromQueue", R"(["T1",null])"));
    // A read that times out ends the client: wait long enough for each frame.
    int answers = 0, refused = 0, completed = 0;
    while (answers < 70 || completed < 64) {
        auto f = c->read(bound(5s));
        if (!f) break;
        if (f->rfind("{\"id\":", 0) == 0)
            ++answers;
        else if (f->find("\"message\":\"Too many jobs in progress\"") != std::string::npos)
            ++refused;
        else if (f->find("\"type\":\"ProcessCompleted\"") != std::string::npos)
            ++completed;
        // Refusals come at once, before any job could have ended.
        if (completed == 0) {
            EXPECT_LE(refused, 6);
        }
    }
    EXPECT_EQ(answers, 70);
    EXPECT_EQ(refused, 6);
    EXPECT_EQ(completed, 64);
    // Once they are done, new jobs run again.
    c->sendText(rpc("again", "EncodeFromQueue", R"(["T1",null])"));
    bool again = false;
    for (int i = 0; i < 4 && !again; ++i)
        if (auto f = c->read(bound(3s)); f && f->find("ProcessCompleted") != std::string::npos)
            again = true;
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace corvane::test
