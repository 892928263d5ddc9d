#pragma once
// The PC/SC daemon the real-mode tests run against: pcscd with the vpcd driver
// (two readers, their cards on a pair of TCP ports chosen for each run).
//
// pcscd's socket path is fixed, so a test pcscd lives in a mount namespace of
// the test's own with a tmpfs on /run/pcscd: the workstation's pcscd, and the
// one of any other test run, are neither seen nor touched.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace corvane::test {

class Pcscd {
public:
    // Call first thing in main(): runs the program again inside a mount
    // namespace of its own (once) and mounts a tmpfs on /run/pcscd there, so
    // that our pcscd, the services we start and this process see one another
    // and nothing else. Where that cannot be had (not root, no unshare) the
    // program runs on without it and start() refuses; see why().
    static void isolate(char** argv);
    static bool isolated();
    // Starts our pcscd on a free pair of card ports and waits until it is
    // ready: its socket is up and it listens on both ports. On a loaded
    // machine that takes seconds; a pair that a reader cannot open (another
    // program took a port) is left at once for the next. False if it cannot
    // be had within the start limit. Usable again after stop(), possibly on
    // another pair.
    static bool start();
    // The same with no reader at all, as on a workstation before one is
    // plugged in.
    static bool startWithoutReaders();
    // Stops our pcscd (by its process id: it is our child).
    static void stop();
    static bool running();
    // Its process id, -1 when it is not running.
    static pid_t pid();
    // The TCP port of the card of reader 0 or 1 of the last start().
    static int cardPort(int reader);
    // Why start() failed, for the test's message.
    static std::string why();
    // A folder with a reader.conf.d that defines no readers.
    static std::string emptyConfigDir();

    // For the tests of start() itself: how long it may take in all (20 s
    // by default, stretched by CORVANE_TIME_SCALE), and the program it runs
    // in place of /usr/sbin/pcscd (one that ends by running it, with the same
    // arguments and process id). resetStart() brings back both defaults.
    static void setStartLimit(std::chrono::milliseconds limit);
    static void setProgram(const std::string& path);
    static void resetStart();
};

}  // namespace corvane::test
