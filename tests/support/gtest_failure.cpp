// What only the tests add to the support library: GoogleTest tells Process
// whether the running test has failed. Linked as an object, so that it
// registers in every test program without a call.
#include <gtest/gtest.h>

#include "failure.h"

namespace corvane::test {
namespace {

const bool registered = [] {
    setFailureCheck([] { return ::testing::Test::HasFailure(); });
    return true;
}();

}  // namespace
}  // namespace corvane::test
