// The start of our test pcscd, by both starters: tests/support's (the e2e
// tests' and the benchmarks') and scripts/pcscd.sh (scripts/test's and the
// packaging tests'). A pcscd on a loaded machine takes seconds to be ready,
// which is waited for, within a limit; a card port that a reader cannot open
// costs no wait. pcscd's slowness is staged by a program that runs it late.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "environment.h"
#include "process.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for pcscd: waits DELAY seconds, then runs pcscd with its own
// arguments and process id. With a TAKE file, the first time it holds the
// first reader's card port (bound, not listening), as another program might
// between the probe and the start, and writes that port there.
constexpr const char* kLatePcscd = R"(#!/usr/bin/perl
use Socket;
my ($delay, $take) = (DELAY, "TAKE");
my ($dir) = $ARGV[$#ARGV];
if ($take ne "" && !-e $take) {
    open(my $conf, '<', "$dir/vpcd") or die;
    my ($port) = join('', <$conf>) =~ m{/dev/null:(\d+)};
    $^F = 1000;  # the socket stays open across exec, in pcscd itself
    socket(our $held, PF_INET, SOCK_STREAM, 0) or die;
    bind($held, pack_sockaddr_in($port, inet_aton('127.0.0.1'))) or die;
    open(my $out, '>', $take) or die;
    print $out $port;
}
select(undef, undef, undef, $delay);
exec '/usr/sbin/pcscd', @ARGV;
)";

struct Started {
    bool ready = false;
    int port = 0;
    std::string why;
    std::chrono::milliseconds took{};
};

// One way to start our pcscd: with program in place of pcscd and a limit in
// whole seconds; while it runs, check(pid of pcscd) is called.
struct Starter {
    const char* name;
    Started (*start)(const std::string& program, int limitSeconds,
                     const std::function<void(pid_t)>& check);
};

Started supportStart(const std::string& program, int limitSeconds,
                     const std::function<void(pid_t)>& check) {
    Pcscd::setProgram(program);
    Pcscd::setStartLimit(std::chrono::seconds(limitSeconds));
    Started s;
    const auto began = Clock::now();
    s.ready = Pcscd::start();
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    s.port = Pcscd::cardPort(0);
    s.why = Pcscd::why();
    if (s.ready) check(Pcscd::pid());
    Pcscd::stop();
    Pcscd::resetStart();
    return s;
}

Started scriptStart(const std::string& program, int limitSeconds,
                    const std::function<void(pid_t)>& check) {
    // It reports on standard error and keeps its pcscd until SIGTERM.
    const std::string script = R"(
        . "$1/scripts/pcscd.sh"
        conf=$(mktemp -d)
        trap 'kill "$s" 2>/dev/null; pcscd_stop; rm -rf "$conf"; exit 0' TERM
        begun=${EPOCHREALTIME//[!0-9]/}
        if pcscd_start "$conf"; then r=ready; else r=late; fi
        echo "start: $r ${PCSCD_PORT:-0} ${PCSCD_PID:-0} $(( (${EPOCHREALTIME//[!0-9]/} - begun) / 1000 )) ms" >&2
        [ $r = ready ] || { rm -rf "$conf"; exit 1; }
        sleep 60 2>/dev/null & s=$!
        wait "$s"
    )";
    auto p = Process::start(
        {"/bin/bash", "-c", script, "bash", CORVANE_SOURCE_DIR},
        {{"PCSCD_PROGRAM", program}, {"PCSCD_START_SECONDS", std::to_string(limitSeconds)}});
    p->waitFor(" ms\n", bound(std::chrono::seconds(limitSeconds)) + 60s);
    Started s;
    s.why = p->err();
    const auto at = s.why.find("start: ");
    std::string word, port, pid, ms;
    std::istringstream(at == std::string::npos ? "" : s.why.substr(at + 7)) >> word >> port >>
        pid >> ms;
    s.ready = word == "ready";
    if (!ms.empty()) s.took = std::chrono::milliseconds(std::stoi(ms));
    if (s.ready) {
        s.port = std::stoi(port);
        check(std::stoi(pid));
    }
    p->kill(15);
    p->waitExit(10s);
    return s;
}

// pcscd's readers as a program sees them through its socket: the service's
// own listing at start.
void listsBothReaders(pid_t pcscd) {
    const std::string socket = "/proc/" + std::to_string(pcscd) + "/root/run/pcscd/pcscd.comm";
    auto service =
        startService({"-port", std::to_string(freePort())}, {{"PCSCLITE_CSOCK_NAME", socket}});
    EXPECT_TRUE(service->waitFor("Available PC/SC readers (2 found)", 0ms)) << service->err();
}

struct Fixture {
    std::string dir;
    Fixture() {
        char t[] = "/tmp/corvane-late-pcscd-XXXXXX";
        dir = mkdtemp(t) ? t : "";
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // A stand-in that waits delay seconds; with take, it holds a port once.
    std::string latePcscd(const char* name, double delay, bool take) {
        std::string text = kLatePcscd;
        text.replace(text.find("DELAY"), 5, std::to_string(delay));
        text.replace(text.find("TAKE"), 4, take ? dir + "/" + name + ".taken" : "");
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), 0755);
        return path;
    }
    int taken(const char* name) {
        int port = 0;
        std::ifstream(dir + "/" + name + ".taken") >> port;
        return port;
    }
};

const Starter kStarters[] = {{"tests/support", supportStart}, {"scripts/pcscd.sh", scriptStart}};

TEST(PcscdStart, WaitsForAPcscdThatIsSlowToBeReady) {
    REQUIRE_PCSCD();
    Fixture f;
    for (const auto& starter : kStarters) {
        SCOPED_TRACE(starter.name);
        // Seconds before pcscd even begins, as on a machine under load.
        const Started s = starter.start(f.latePcscd("slow", 3.5, false), 20, listsBothReaders);
        EXPECT_TRUE(s.ready) << s.why;
        EXPECT_GE(s.took, 3500ms);
    }
    ASSERT_TRUE(Pcscd::start());  // the other tests' own
}

TEST(PcscdStart, GivesUpOnOneNotReadyWithinTheLimit) {
    REQUIRE_PCSCD();
    Fixture f;
    for (const auto& starter : kStarters) {
        SCOPED_TRACE(starter.name);
        const Started s = starter.start(f.latePcscd("stuck", 60, false), 1, listsBothReaders);
        EXPECT_FALSE(s.ready);
        EXPECT_NE(s.why.find("not ready"), std::string::npos) << s.why;
        EXPECT_GE(s.took, 1000ms);
        EXPECT_LT(s.took, bound(1s) + 2s);
    }
    ASSERT_TRUE(Pcscd::start());
}

TEST(PcscdStart, LeavesAtOnceAPortThatAReaderCannotOpen) {
    REQUIRE_PCSCD();
    Fixture f;
    for (std::size_t i = 0; i < std::size(kStarters); ++i) {
        const Starter& starter = kStarters[i];
        SCOPED_TRACE(starter.name);
        const std::string name = "taking-" + std::to_string(i);
        const Started s = starter.start(f.latePcscd(name.c_str(), 0, true), 20, listsBothReaders);
        EXPECT_TRUE(s.ready) << s.why;
        const int taken = f.taken(name.c_str());
        EXPECT_NE(taken, 0) << "the stand-in took no port";
        EXPECT_NE(s.port, taken);
        // Two starts, each quick, and no wait for the limit (20 s) on the first.
        EXPECT_LT(s.took, 10s) << "waited for a reader that had failed";
    }
    ASSERT_TRUE(Pcscd::start());
}

}  // namespace
}  // namespace corvane::test
