#pragma once
// The hostile-client scenarios, one file each, and what each is told.
#include <sys/types.h>

#include <span>
#include <string_view>

#include "observe.h"
#include "report.h"

namespace corvane::hostile {

struct Args {
    Service service;
    pid_t pcscdPid = 0;  // the test pcscd (contexts, leave-behind)
    int cardPort = 0;    // its reader 0's card port (contexts, leave-behind)
    int count = 0;       // connections, for the scenarios that take a number
};

struct Scenario {
    std::string_view name;
    int count;        // the number of connections when --count is not given; 0: takes none
    bool needsPcscd;  // runs in real mode, on the test pcscd
    void (*run)(const Args& args, Report& r);
};

// Every scenario, in the order scripts/hostile runs them.
std::span<const Scenario> scenarios();

void header(const Args& args, Report& r);
void contexts(const Args& args, Report& r);
void headersHeld(const Args& args, Report& r);
void framesHeld(const Args& args, Report& r);
void zeros(const Args& args, Report& r);
void pongFragments(const Args& args, Report& r);
void idleHttp(const Args& args, Report& r);
void jobs(const Args& args, Report& r);
void largeNeighbour(const Args& args, Report& r);
void logInjection(const Args& args, Report& r);
void texts(const Args& args, Report& r);
void logFlood(const Args& args, Report& r);
void leaveBehind(const Args& args, Report& r);
void scardMix(const Args& args, Report& r);

}  // namespace corvane::hostile
