#pragma once
// The e2e suite runs against one pcscd with the vpcd driver, started once.
#include <gtest/gtest.h>

#include "pcscd.h"

namespace corvane::test {

class PcscdEnvironment : public ::testing::Environment {
public:
    void SetUp() override { available = Pcscd::start(); }
    void TearDown() override { Pcscd::stop(); }
    static inline bool available = false;
};

#define REQUIRE_PCSCD() \
    ASSERT_TRUE(::corvane::test::PcscdEnvironment::available) << "pcscd with the vpcd driver is needed"

}  // namespace corvane::test
