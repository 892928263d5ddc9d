// Admission on /ws and the RPC codec of a live service over real sockets.
#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "process.h"
#include "procfs.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;

// One service started with a token serves the whole table, so a refused case must leave it able to
// admit later ones. Only the exact prefix "Bearer" with one blank, or the bare token, is accepted:
// "bearer s3cret" and the value with two blanks are refused although both contain the right token.
TEST(Admission, TokenTable) {
    int port;
    auto p = startMock(port, {"-token", "s3cret"});
    struct Case {
        const char* label;
        Headers headers;
        int status;
    };
    const Case cases[] = {
        {"bearer and token", {{"Authorization", "Bearer s3cret"}}, 101},
        {"token alone", {{"Authorization", "s3cret"}}, 101},
        {"lower-case bearer", {{"Authorization", "bearer s3cret"}}, 401},
        {"second blank", {{"Authorization", "Bearer  s3cret"}}, 401},
        {"wrong token", {{"Authorization", "Bearer s3creu"}}, 401},
        {"empty header", {{"Authorization", ""}}, 401},
        {"no header", {}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // No case expects 0, so a connect that stored no status fails the comparison instead of
        // passing by accident.
        int status = 0;
        auto client = WsClient::connect(port, c.headers, &status);
        EXPECT_EQ(status, c.status);
        // The pointer and the status must agree: a client for each 101 and none for a refusal, so
        // a 401 cannot leave a usable connection behind.
        EXPECT_EQ(client != nullptr, c.status == 101);
    }
    // The token check comes before the handshake checks, and a refusal logs nothing.
    auto r = httpRequest(port, "GET", "/ws", {{"Authorization", "wrong"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // This request differs from the one above only in its token. It gets past the token check and
    // then fails as a handshake, so 400 in place of 401 shows which check runs first.
    EXPECT_EQ(httpRequest(port, "GET", "/ws", {{"Authorization", "s3cret"}}).status, 400);
    // The log is read after all the refusals above. Neither the refusal text nor the token may be
    // in it, although the token was given on the command line and sent in several headers.
    EXPECT_EQ(p->err().find("Unauthorized"), std::string::npos);
    EXPECT_EQ(p->err().find("s3cret"), std::string::npos);
}

// The client gets only a generic body such as "Bad Request", while the precise reason goes to the
// log. Each case therefore checks both sides: the reply as sent, and the line the service writes
// for it.
TEST(Admission, HandshakeFailuresAnswerAndLog) {
    int port;
    auto p = startMock(port);
    struct Case {
        std::string request;
        int status;
        const char* body;
        std::string logText;
    };
    const std::string proto = "websocket: the client is not using the websocket protocol: ";
    // The first request lacks both the Connection and the Upgrade header, and the log names
    // Connection, the one checked first. The POST and the foreign origin come from upgradeRequest,
    // so that one thing is wrong in each. The version 8 request is written out by hand and carries
    // a well-formed key, which leaves the version as its only fault.
    const Case cases[] = {
        {"GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "Bad Request\n",
         proto + "'upgrade' token not found in 'Connection' header"},
        {upgradeRequest({}, "POST"), 405, "Method Not Allowed\n",
         proto + "request method is not GET"},
        {"GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         400, "Bad Request\n",
         "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        {upgradeRequest({{"Origin", "https://evil.example"}}), 403, "Forbidden\n",
         "websocket: request origin not allowed: \"https://evil.example\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logText);
        auto r = parseReply(rawExchange(port, c.request, 2s, true));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Sec-Websocket-Version"), "13");
        // Searching the raw head pins the spelling, with a lower-case s inside "Websocket", and
        // the blank after the colon. A lookup by name does not show how the header was written.
        EXPECT_NE(r.head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        // The line is written by another process, so it may arrive after the reply; the wait
        // allows two seconds for it. The text looked for joins the fixed prefix and the reason of
        // this case.
        EXPECT_TRUE(p->waitFor("Failed to upgrade connection: " + c.logText, 2s));
    }
}

TEST(Admission, SuccessfulReplyHasExactlyThreeHeaders) {
    int port;
    auto p = startMock(port);
    // Offers of a subprotocol and of compression are ignored.
    std::string reply = rawExchange(
        port,
        upgradeRequest({{"Sec-WebSocket-Protocol", "chat, json"},
                        {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"},
                        {"Origin", "http://localhost:8080"}}),
        2s, true);
    // The whole reply is compared as one string, so an extra header such as Date or Server,
    // another order of the lines or bytes after the blank line would fail. The accept value is the
    // one RFC 6455 gives for its sample key, dGhlIHNhbXBsZSBub25jZQ==.
    EXPECT_EQ(reply,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(Admission, OriginsListedAreAccepted) {
    int port;
    auto p = startMock(port, {"-allowed-origins", "https://app.example.com, http://other.test:81"});
    struct Case {
        const char* origin;
        int status;
    };
    const Case cases[] = {{"https://app.example.com", 101},
                          {"http://OTHER.test:81", 101},
                          {"http://other.test", 403},
                          {"null", 403},
                          {"http://127.0.0.1:9", 101}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(
            parseReply(rawExchange(port, upgradeRequest({{"Origin", c.origin}}), 2s, true)).status,
            c.status);
    }
}

TEST(Admission, DataBeforeHandshakeCompletes) {
    int port;
    auto p = startMock(port);
    // The request and a complete frame go out in one write: 0x81 is a final text frame, 0x80 a
    // masked payload of length zero, and "abcd" the four mask bytes. The literal is split because
    // a hex escape takes every hex digit that follows, so "\x80abcd" would be read as a single
    // number.
    std::string reply = rawExchange(port,
                                    upgradeRequest() +
                                        "\x81\x80"
                                        "abcd",
                                    1s);
    // The service sends nothing at all here, neither a 101 nor an error status; the log line is
    // the only trace of the refusal.
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(p->waitFor(
        "Failed to upgrade connection: websocket: client sent data before handshake is complete",
        2s));
    // A position of 1 means the member comes right after the first character of the text, so this
    // checks its place as well as the count.
    EXPECT_EQ(infoHolding(port, "\"clientCount\":0").find("\"clientCount\":0"), 1u);
}

// All cases share one connection, which shows that a message that cannot be decoded neither closes
// it nor disturbs later requests.
TEST(Rpc, FramesInAndOut) {
    int port;
    auto p = startMock(port);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    struct Case {
        std::string in;
        std::string out;  // "" when no answer is due
    };
    const Case cases[] = {
        {R"({"id":"10","method":"GetChipIdentifier"})",
         R"({"id":"10","method":"","args":null,"result":""})"},
        {R"({"id":"8","method":"getChipIdentifier","args":["left"]})",
         R"({"id":"8","method":"","args":null,"error":"Unknown method: getChipIdentifier"})"},
        {R"({"method":"Nothing"})",
         R"({"id":"","method":"","args":null,"error":"Unknown method: Nothing"})"},
        {"null", R"({"id":"","method":"","args":null,"error":"Unknown method: "})"},
        {R"({"ID":"u","METHOD":"GetChipIdentifier","Args":[1],"x":2})",
         R"({"id":"u","method":"","args":null,"result":""})"},
        {R"({"id":"<a&b>","method":"GetChipIdentifier "})",
         R"({"id":"\u003ca\u0026b\u003e","method":"","args":null,"error":"Unknown method: GetChipIdentifier "})"},
        {R"({"id":"\ud800x\u2028","method":"GetChipIdentifier"})",
         "{\"id\":\"\xEF\xBF\xBDx\\u2028\",\"method\":\"\",\"args\":null,\"result\":\"\"}"},
        {R"({"id":7,"method":"GetChipIdentifier"})", ""},
        // Members are read in order: the last one of a field wins, and one of
        // the wrong kind drops the message even where a later one is right.
        {R"({"id":"a","ID":"b","id":"c","method":"GetChipIdentifier"})",
         R"({"id":"c","method":"","args":null,"result":""})"},
        {R"({"id":5,"id":"a","method":"GetChipIdentifier"})", ""},
        {R"({"method":1,"method":"GetChipIdentifier"})", ""},
        {R"({"id":"1","args":{"a":1}})", ""},
        {R"({"id":"1"} {"id":"2"})", ""},
        {R"({"id":"1","args":[1e400]})", ""},
        {R"(["GetChipIdentifier"])", ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.in);
        c->sendText(cs.in);
        if (cs.out.empty()) continue;
        auto got = c->read();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, cs.out);
        EXPECT_FALSE(c->lastReadBinary());
    }
    // Faults were answered by nothing: the next request gets the next answer.
    EXPECT_EQ(c->call(R"({"id":"last","method":"GetChipIdentifier"})"),
              R"({"id":"last","method":"","args":null,"result":""})");
    // Each fault is described in the service's own words, with where it lies.
    for (
        const char* line :
        {R"(Failed to unmarshal message: member "id" must be a string, not a number at offset 7)",
         R"(Failed to unmarshal message: member "args" must be an array, not an object at offset 17)",
         "Failed to unmarshal message: unexpected data after the JSON value at offset 11",
         "Failed to unmarshal message: number out of range at offset 23",
         "Failed to unmarshal message: a request must be a JSON object, not an array at offset 0",
         R"(Failed to unmarshal message: member "method" must be a string, not a number at offset 11)"})
        EXPECT_TRUE(p->waitFor(std::string(line) + "\n", 2s)) << line;
    // Seven cases expect no answer but six lines are listed: the ids 7 and 5 give the same text,
    // because in both messages the number ends at offset 7.
    EXPECT_TRUE(p->waitForCount("Failed to unmarshal message: ", 7, 2s));
    // An eighth line would mean that an answered request was logged as a fault as well, or that
    // one fault was logged twice.
    EXPECT_FALSE(p->waitForCount("Failed to unmarshal message: ", 8, 100ms));
}

TEST(Rpc, BinaryFramesAnsweredAsText) {
    int port;
    auto p = startMock(port);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    // RFC 6455 asks for valid UTF-8 in text frames only, so the byte FF gets through in a binary
    // frame. The decoder then replaces it with U+FFFD, and the answer can go out as text.
    c->sendBinary("{\"id\":\"b\xFF\",\"method\":\"GetChipIdentifier\"}");
    auto got = c->read();
    ASSERT_TRUE(got);
    EXPECT_FALSE(c->lastReadBinary());
    EXPECT_EQ(*got, "{\"id\":\"b\xEF\xBF\xBD\",\"method\":\"\",\"args\":null,\"result\":\"\"}");
    // A text frame that is not UTF-8 breaks RFC 6455: close 1007.
    c->sendText("{\"id\":\"\xFF\"}");
    // The same byte in a text frame ends the connection, so the read yields no message, and the
    // reason kept by the client holds the code of the close frame.
    EXPECT_FALSE(c->read(2s));
    EXPECT_EQ(static_cast<int>(c->closeReason().code), 1007);
}

TEST(Rpc, RequestsAnsweredInOrder) {
    int port;
    auto p = startMock(port);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    // All 200 requests are sent before any answer is read. Even ids name an unknown method and odd
    // ids a known one, so error answers and results must keep one common order.
    for (int i = 0; i < 200; ++i)
        c->sendText(rpc(std::to_string(i), i % 2 ? "GetChipIdentifier" : "X", "[]"));
    for (int i = 0; i < 200; ++i) {
        auto got = c->read();
        ASSERT_TRUE(got);
        // The constant 8 covers the seven characters {"id":" and the closing quote. For 10 the
        // first ten characters are compared, and the quote keeps id 1 from matching 10.
        EXPECT_EQ(got->substr(0, 8 + std::to_string(i).size()),
                  "{\"id\":\"" + std::to_string(i) + "\"");
    }
}

// Requests read while slow ones run (each ReconnectToCard pauses) wait in a
// queue; they keep their own arguments as the queue moves, however many came
// before and after them.
TEST(Rpc, QueuedRequestsKeepTheirArguments) {
    int port;
    auto p = startMock(port);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->result("ConnectToReader", R"(["left"])"), "true");
    const std::string name = c->result("GetDeviceName", R"(["left"])");
    // The result is JSON text with its quotes, so an empty name would have size 2. A longer one is
    // needed, or the later comparisons with the name could not tell a right answer from an empty
    // one.
    ASSERT_GT(name.size(), 2u);
    // The slow calls stand first, so the SendRawCmd requests, whose arguments are nested arrays,
    // have to wait behind them.
    const std::pair<const char*, const char*> first[] = {{"ReconnectToCard", R"(["left"])"},
                                                         {"ReconnectToCard", R"(["left"])"},
                                                         {"ReconnectToCard", R"(["left"])"},
                                                         {"SendRawCmd", R"(["left",null,[0]])"},
                                                         {"SendRawCmd", R"(["left",null,[0]])"}};
    int id = 0;
    for (const auto& [method, args] : first)
        c->sendText(rpc("q" + std::to_string(id++), method, args));
    // Once q0 is answered the queue has moved on by one request. The two requests added next then
    // join a queue that has been both filled and drained.
    auto answer = c->read(bound(5s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"id":"q0","method":"","args":null,"result":true})");
    for (int i = 0; i < 2; ++i)
        c->sendText(rpc("q" + std::to_string(id++), "GetDeviceName", R"(["left"])"));
    // The entry at i - 1 belongs to request qi, since q0 was checked above: q1 and q2 give true,
    // q3 and q4 the command's answer, q5 and q6 the name. Arguments mixed up between requests
    // would put a wrong value at one of these places.
    const std::string expected[] = {"true", "true", "\"YQA=\"", "\"YQA=\"", name, name};
    for (int i = 1; i < id; ++i) {
        answer = c->read(bound(5s));
        ASSERT_TRUE(answer) << "q" << i;
        EXPECT_EQ(*answer, "{\"id\":\"q" + std::to_string(i) +
                               R"(","method":"","args":null,"result":)" + expected[i - 1] + "}");
    }
    // With no time to wait, this only asks whether the process is still running after the queue
    // has emptied.
    EXPECT_FALSE(p->waitExit(0ms));
}

// A close frame is answered and the service closes the connection itself at
// once, whether or not the client closes its side; its log line says why the
// client closed.
TEST(Connection, CloseFramesTheirAnswersAndLines) {
    int port;
    auto p = startMock(port);
    struct Case {
        const char* label;
        std::string payload;  // of the client's close frame
        int answer;           // the code of the service's answer; 0: none
        std::string line;     // "" for none
    };
    // A valid code is sent back as it came. A close without a code is logged as 1005, a number RFC
    // 6455 reserves for local use, so the answer itself carries no code. Codes that may not be
    // received are answered with 1002 and log nothing, and so does 1001. The line break in "x\ny"
    // is logged as a backslash and an n, which keeps the entry on one line.
    const Case cases[] = {
        {"normal", closePayload(1000), 1000, "websocket error: websocket: close 1000 (normal)"},
        {"going away", closePayload(1001), 1001, ""},
        {"with a reason", closePayload(1011, "bye"), 1011,
         "websocket error: websocket: close 1011 (internal server error): bye"},
        {"a reason that would break the line", closePayload(1003, "x\ny"), 1003,
         "websocket error: websocket: close 1003 (unsupported data): x\\ny"},
        {"application code", closePayload(4000, "app"), 4000,
         "websocket error: websocket: close 4000: app"},
        {"policy", closePayload(1008), 1008,
         "websocket error: websocket: close 1008 (policy violation)"},
        {"no code: an empty answer", "", 0, "websocket error: websocket: close 1005 (no status)"},
        {"5000 may not be received", closePayload(5000), 1002, ""},
        {"65535 may not be received", closePayload(65535), 1002, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        RawWsClient c(port);
        // 0x88 is the final-fragment bit together with opcode 8, a close frame. A raw client is
        // used so that codes such as 5000 can be sent and the socket stays open afterwards.
        c.send(clientFrame(0x88, cs.payload));
        EXPECT_EQ(c.closeCode(), cs.answer);
        // The client keeps its socket open: the service ends it anyway.
        EXPECT_TRUE(c.endedWithin(bound(500ms)));
        // Waiting for the count to reach zero shows that the connection was also taken off the
        // books, and that the next case starts with none left over.
        EXPECT_EQ(infoHolding(port, "\"clientCount\":0", 1s).find("\"clientCount\":0"), 1u);
    }
    // A connection dropped without a close frame writes nothing.
    { auto dropped = WsClient::connect(port); }
    // The lines come from several threads, so finding this one does not mean the others are
    // written. The pause after it gives them time, and also gives an unwanted line from the
    // dropped client time to show up.
    ASSERT_TRUE(p->waitFor("close 4000", 2s));
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> want;
    for (const auto& cs : cases)
        if (!cs.line.empty()) want.push_back(cs.line);
    auto lines = logLines(p->err());
    // The ASSERT above has found a line in the log, so the vector is not empty and begin() can be
    // erased.
    lines.erase(lines.begin());  // the start-up line
    // Each connection writes its own line from its own thread: any order.
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    // Comparing complete lists also catches lines that should not exist: one for 1001, for the two
    // invalid codes or for the dropped client would make them differ.
    EXPECT_EQ(lines, want);
    EXPECT_EQ(infoHolding(port, "\"clientCount\":0").find("\"clientCount\":0"), 1u);
}

TEST(Connection, DeviceIdsCountAdmissions) {
    int port;
    auto p = startMock(port, {"-debug"});
    auto a = WsClient::connect(port);
    auto b = WsClient::connect(port);
    ASSERT_TRUE(a && b);
    // One client leaves before the third arrives. An id taken from the number of open connections
    // would give device_1 a second time; device_2 shows that ids are not reused.
    a.reset();
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(p->waitFor("New device connected: device_2"));
    auto lines = logLines(p->err());
    std::vector<std::string> ids;
    // The prefix is 30 characters long, so substr(30) leaves just the id, such as device_0.
    for (auto& l : lines)
        if (l.rfind("[DEBUG] New device connected: ", 0) == 0) ids.push_back(l.substr(30));
    std::sort(ids.begin(), ids.end());  // admissions on different threads may log in any order
    EXPECT_EQ(ids, (std::vector<std::string>{"device_0", "device_1", "device_2"}));
}

TEST(Connection, EphemeralExitAfterTheLastClient) {
    int port;
    auto p = startMock(port, {"-ephemeral"});
    auto a = WsClient::connect(port);
    auto b = WsClient::connect(port);
    ASSERT_TRUE(a && b);
    // Both clients must be counted before one leaves, or the service could see its last client go
    // too early and exit.
    EXPECT_NE(infoHolding(port, "\"clientCount\":2").find("\"clientCount\":2"), std::string::npos);
    a->close(1000);
    a.reset();
    EXPECT_NE(infoHolding(port, "\"clientCount\":1").find("\"clientCount\":1"), std::string::npos);
    // With one client left the service has to stay up; the count of 1 seen above shows that the
    // first departure has already been handled.
    EXPECT_FALSE(p->waitExit(100ms));
    b.reset();  // dropped without a close frame
    // The ASSERT ends the test if the process is still running, so the log read next is complete
    // and its last line is the farewell.
    ASSERT_EQ(p->waitExit(5s), 0);
    EXPECT_EQ(logLines(p->err()).back(), "All clients disconnected, exiting (ephemeral mode)");
}

// Idle connections cost no wake-ups: the keep-alive timer is armed for the
// next ping or deadline, not ticked several times a second.
// Nobody connected, or clients that send nothing: no thread of the service
// wakes (no timer, no poll), on Windows (under Wine, whose threads are the
// process's own) as on Linux.
TEST(Connection, IdleConnectionsWakeNoThread) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime wakes threads of its own";
    for (const int clients : {0, 3}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        int port;
        auto p = startMock(port);
        std::vector<std::unique_ptr<WsClient>> idle;
        for (int i = 0; i < clients; ++i) {
            idle.push_back(WsClient::connect(port));
            ASSERT_TRUE(idle.back());
            EXPECT_EQ(idle.back()->result("GetDeviceName", R"(["r"])"), "\"\"");
        }
        std::this_thread::sleep_for(300ms);
        const long before = contextSwitches(p->pid());
        std::this_thread::sleep_for(2s);
        // A thread that wakes four times a second would switch 8 times.
        EXPECT_LE(contextSwitches(p->pid()) - before, 2);
    }
}

// The threads that busy connections started end once the connections have
// gone, and the service is back to waking no thread: no timer is left armed.
TEST(Connection, ABusyServiceGoesBackToSleep) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime wakes threads of its own";
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "fewer than four processors";
    int port;
    auto p = startMock(port);
    std::this_thread::sleep_for(300ms);
    const int idleThreads = threadCount(p->pid());
    int busyThreads = 0;
    {
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(WsClient::connect(port));
            ASSERT_TRUE(clients.back());
        }
        std::vector<std::thread> load;
        std::atomic<int> wrong{0};
        for (auto& c : clients)
            load.emplace_back([&, client = c.get()] {
                for (int i = 0; i < 100; ++i)
                    if (client->result("GetDeviceName", R"(["r"])") != "\"\"") ++wrong;
            });
        for (auto& t : load) t.join();
        EXPECT_EQ(wrong, 0);
        busyThreads = threadCount(p->pid());
    }
    EXPECT_GT(busyThreads, idleThreads);
    const auto until = std::chrono::steady_clock::now() + bound(5s);
    while (threadCount(p->pid()) > idleThreads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(threadCount(p->pid()), idleThreads);
    const long before = contextSwitches(p->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LE(contextSwitches(p->pid()) - before, 2);
}

}  // namespace
}  // namespace corvane::test
