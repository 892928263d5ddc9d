#pragma once
// The measurement driver: scripts/bench runs the benchmark cases, and
// scripts/hostile the hostile-client scenarios, through it.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::driver {

struct Paths {
    std::string tools;    // the directory of the bench tools (ours)
    std::string service;  // the corvane binary of the same build
    std::string out;      // figures and logs of the run
    std::string doc;      // docs/performance.md
    std::string tool(std::string_view name) const { return tools + "/" + std::string(name); }
};

struct Options {
    bool quick = false;             // fewer requests: a smoke run
    bool writeDoc = false;          // the run's tables into the document
    std::vector<std::string> only;  // the cases or scenarios named, or every one
};

// Both print the table on standard output and progress on standard error;
// their exit status is 0 when every case or scenario gave its figures.
int runBench(const Paths& paths, const Options& options);
int runHostile(const Paths& paths, const Options& options);

// Progress, on standard error.
void say(const std::string& s);

}  // namespace corvane::driver
