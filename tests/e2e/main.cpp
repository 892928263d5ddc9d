#include <signal.h>

#include <gtest/gtest.h>

#include "environment.h"

int main(int argc, char** argv) {
    // Before anything else: this may run the program again under unshare.
    corvane::test::Pcscd::isolate(argv);
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new corvane::test::PcscdEnvironment);
    return RUN_ALL_TESTS();
}
