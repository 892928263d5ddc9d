#pragma once
// The service run inside the test's own process, in mock mode, with the
// limits a test chooses: rules of a minute are tested in milliseconds.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/service.h"
#include "common/settings.h"

namespace corvane::test {

struct InProcess : ::testing::Test {
    // Starts the service on a free loopback port with limits l.
    void start(const Limits& l) {
        Settings s;
        s.mode = Mode::Mock;
        s.limits = l;
        service = std::make_unique<app::Service>(std::move(s), 2);
        std::string err;
        ASSERT_TRUE(service->listen("127.0.0.1", "0", err)) << err;
        service->start();
        port = service->port();
    }
    void TearDown() override { service.reset(); }
    std::unique_ptr<app::Service> service;
    int port = 0;
};

}  // namespace corvane::test
