#pragma once
// The e2e suite runs against one pcscd with the vpcd driver, started once, in
// the mount namespace main() made for it.
#include <cstdio>

#include <gtest/gtest.h>

#include "pcscd.h"

namespace corvane::test {

class PcscdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        available = Pcscd::start();
        if (!available)
            std::fprintf(stderr, "No pcscd for the real-reader tests: %s\n", Pcscd::why().c_str());
    }
    void TearDown() override { Pcscd::stop(); }
    static inline bool available = false;
};

#define REQUIRE_PCSCD()                                       \
    ASSERT_TRUE(::corvane::test::PcscdEnvironment::available) \
        << "pcscd with the vpcd driver is needed: " << ::corvane::test::Pcscd::why()

}  // namespace corvane::test
