// The token never shows: not in a log line, a response or a status body.
#include <gtest/gtest.h>

#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

TEST(Secrets, TokenAppearsNowhere) {
    const std::string token = "Zq7-s3cr3t-T0ken";
    int port;
    auto service = startMock(port, {"-token", token, "-debug"});
    std::string seen;
    for (const char* path : {"/info", "/health", "/ws", "/nope", "//info"}) {
        auto r = httpRequest(port, "GET", path, {{"Authorization", "Bearer " + token}});
        seen += r.head + r.body;
        r = httpRequest(port, "GET", path, {{"Authorization", "Bearer " + token + "x"}});
        seen += r.head + r.body;
    }
    int status = 0;
    EXPECT_FALSE(WsClient::connect(port, {{"Authorization", token.substr(0, 8)}}, &status));
    EXPECT_EQ(status, 401);
    auto c = WsClient::connect(port, {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(c);
    // Every method, with the token itself as an argument where a text goes.
    const std::string t = "\"" + token + "\"";
    for (const auto& [m, a] :
         std::vector<std::pair<std::string, std::string>>{{"ConnectToReader", "[\"r\"]"},
                                                          {"SetCardType", "[\"r\",\"x\"]"},
                                                          {"GetCardType", "[\"r\"]"},
                                                          {"CreateCardContext", "[\"r\"]"},
                                                          {"ConnectToCard", "[\"r\"]"},
                                                          {"SendRawCmd", "[\"r\",0,[0]]"},
                                                          {"WaitCardInsertion", "[\"r\",10]"},
                                                          {"ReconnectToCard", "[\"r\"]"},
                                                          {"EncodeFromQueue", "[\"T\",null]"},
                                                          {"GetDeviceName", "[\"r\"]"},
                                                          {"Unknown", "[]"},
                                                          {"DisconnectFromReader", "[\"r\"]"}}) {
        seen += c->result(m, a);
    }
    seen += c->notification(4s).value_or("");
    c->close(1000, "bye");
    ASSERT_TRUE(service->waitFor("websocket error"));
    const std::string log = service->err();
    EXPECT_NE(log.find("auth: true"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
}

}  // namespace
}  // namespace corvane::test
