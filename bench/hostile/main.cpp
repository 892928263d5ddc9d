// Hostile clients: one scenario a run against a running service, which is
// measured from outside (/proc/PID: VmRSS, VmHWM, descriptors, threads).
//
//   hostile SCENARIO --port P --pid PID [--log FILE] [--pcscd-pid N --card-port N] [--count N]
//
// contexts and leave-behind need the service in real mode on the test pcscd
// (in whose mount namespace they run): each puts our virtual card in reader 0
// itself (--card-port) and opens a PC/SC context of its own. --log is the
// file the service's standard error goes to. --count changes the number of
// connections of the scenarios that take one.
//
// Prints one JSON object on standard output, its first member the scenario's
// name; progress goes to standard error. Every wait is bounded.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "scenarios.h"

namespace corvane::hostile {

namespace {
constexpr Scenario kScenarios[] = {
    {"header", 0, false, header},
    {"contexts", 250, true, contexts},
    {"headers-held", 3000, false, headersHeld},
    {"frames-held", 128, false, framesHeld},
    {"zeros", 0, false, zeros},
    {"pong-fragments", 0, false, pongFragments},
    {"idle-http", 20000, false, idleHttp},
    {"jobs", 0, false, jobs},
    {"large-neighbour", 0, false, largeNeighbour},
    {"log-injection", 0, false, logInjection},
    {"texts", 0, false, texts},
    {"log-flood", 0, false, logFlood},
    {"leave-behind", 0, true, leaveBehind},
    {"scard-mix", 40, true, scardMix},
};
}  // namespace

std::span<const Scenario> scenarios() {
    return kScenarios;
}

}  // namespace corvane::hostile

namespace {

using namespace corvane::hostile;

int usage(const char* argv0) {
    std::string names;
    for (const auto& s : scenarios()) names += (names.empty() ? "" : ", ") + std::string(s.name);
    std::fprintf(stderr,
                 "usage: %s SCENARIO --port P --pid PID [--log FILE] [--pcscd-pid N --card-port N] "
                 "[--count N]\nscenarios: %s\n",
                 argv0, names.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0]);
    const Scenario* scenario = nullptr;
    for (const auto& s : scenarios())
        if (s.name == argv[1]) scenario = &s;
    if (!scenario) return std::fprintf(stderr, "unknown scenario %s\n", argv[1]), usage(argv[0]);
    Args args;
    for (int i = 2; i < argc; i += 2) {
        const std::string k = argv[i];
        if (i + 1 == argc) return std::fprintf(stderr, "%s wants a value\n", k.c_str()), 2;
        const char* v = argv[i + 1];
        if (k == "--port")
            args.service.port = std::atoi(v);
        else if (k == "--pid")
            args.service.pid = std::atoi(v);
        else if (k == "--log")
            args.service.log = v;
        else if (k == "--pcscd-pid")
            args.pcscdPid = std::atoi(v);
        else if (k == "--card-port")
            args.cardPort = std::atoi(v);
        else if (k == "--count")
            args.count = std::atoi(v);
        else
            return std::fprintf(stderr, "unknown option %s\n", k.c_str()), usage(argv[0]);
    }
    if (args.count <= 0) args.count = scenario->count;
    if (args.service.port <= 0 || args.service.pid <= 0 || !alive(args.service.pid))
        return std::fprintf(stderr, "%s: no service at --port/--pid\n", argv[1]), 2;
    if (scenario->needsPcscd && (args.pcscdPid <= 0 || args.cardPort <= 0))
        return std::fprintf(stderr, "%s needs --pcscd-pid and --card-port\n", argv[1]), 2;
    Report report;
    report.add("scenario", scenario->name);
    try {
        scenario->run(args, report);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
    report.print();
    // Detached helpers (a PC/SC call that never came back) must not hold the exit.
    std::_Exit(0);
}
