#pragma once
// Whether the test running now has failed, as the test framework knows it:
// then a Process ending shows what the program wrote to its standard error.
// Unset (outside the tests), no output is shown.
namespace corvane::test {

using FailureCheck = bool (*)();
void setFailureCheck(FailureCheck check);
bool currentTestFailed();

}  // namespace corvane::test
