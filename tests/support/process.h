#pragma once
// Runs the real service binary (or any program) and watches its standard error.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "procfs.h"

namespace corvane::test {

using namespace std::chrono_literals;

class Process {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    // argv[0] is the program; env entries are added to the test's environment.
    // With endWithUs, the program gets SIGTERM should this thread die first
    // (a test run killed on a timeout leaves no daemon behind).
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv, const Env& env = {},
                                          bool endWithUs = false);
    ~Process();

    // Waits until standard error holds needle, at offset from or later.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s,
                 std::size_t from = 0);
    // Waits until standard error holds needle at least n times.
    bool waitForCount(const std::string& needle, std::size_t n,
                      std::chrono::milliseconds timeout = 5s);
    // Exit status (or 128 + signal) once the process has ended.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
    std::string err();
    void kill(int sig = 9);
    pid_t pid() const { return pid_; }

private:
    void readLoop();
    pid_t pid_ = -1;
    int errFd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string err_;
    bool eof_ = false;
    std::optional<int> status_;
};

// True in builds under AddressSanitizer or ThreadSanitizer, whose bookkeeping
// grows memory on purpose.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A time bound stretched by CORVANE_TIME_SCALE, for runs under sanitizers that
// slow everything down.
std::chrono::milliseconds bound(std::chrono::milliseconds ms);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

// The corvane binary with args; waits until it says it is starting. Unless
// env says otherwise, it keeps its origin store in a folder of the test
// run's own (XDG_CONFIG_HOME) and has no session bus to ask the user on, so
// that no test reaches the workstation's desktop or the user's store.
std::unique_ptr<Process> startService(const std::vector<std::string>& args,
                                      const Process::Env& env = {});

// Starts the service in mock mode, or in real mode, on a free port and
// returns the port; returns once the service listens (or has not in time).
std::unique_ptr<Process> startMock(int& port, std::vector<std::string> extra = {},
                                   const Process::Env& env = {});
std::unique_ptr<Process> startReal(int& port, std::vector<std::string> extra = {});

// The environment startService gives the service by default, and what a
// test's own entries then change.
Process::Env isolatedEnv(const Process::Env& env = {});

// Drops the date and time from each log line.
std::vector<std::string> logLines(const std::string& err);

// What a program run to its end wrote, and its exit status (-1 when it did
// not exit by itself).
struct Ran {
    int status = -1;
    std::string out, err;
};
// Runs argv to its end with env added to its environment, its standard
// output and error apart (both short).
Ran runToEnd(const std::vector<std::string>& argv, const Process::Env& env = {});

// A file's whole text, or "" when it cannot be read.
std::string fileText(const std::string& path);

}  // namespace corvane::test
