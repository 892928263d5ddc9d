#pragma once
// A real-mode service on a free port, beside the suite's pcscd and a virtual
// card for each of its two readers (not inserted).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment.h"
#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {

struct RealServiceTest : ::testing::Test {
    void SetUp() override {
        REQUIRE_PCSCD();
        start({});
    }
    // (Re)starts the service with extra options.
    void start(std::vector<std::string> extra) {
        service = startReal(port, std::move(extra));
        ASSERT_TRUE(waitListening(port));
    }
    std::unique_ptr<WsClient> client() {
        auto c = WsClient::connect(port);
        EXPECT_TRUE(c);
        return c;
    }
    int port = 0;
    std::unique_ptr<Process> service;
    VirtualCard card0{Pcscd::cardPort(0)};
    VirtualCard card1{Pcscd::cardPort(1)};
};

}  // namespace corvane::test
