// The measurement driver, which scripts/bench and scripts/hostile call:
//
//   bench_driver bench [--quick] [--write-doc] [CASE...]
//   bench_driver hostile [--write-doc] [SCENARIO...]
//   options: --out DIR (out/), --doc FILE (docs/performance.md)
//
// It starts every program it measures and stops them by their process ids.
// As root it first runs itself again in a mount namespace of its own, where
// the test pcscd of cases 6 to 9 and of the contexts scenario lives; the
// workstation's pcscd is neither seen nor touched. --write-doc rewrites the
// run's tables between their marker comments in the document, and only after
// a full run in which nothing failed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver.h"
#include "figures.h"
#include "pcscd.h"

namespace corvane::driver {

void say(const std::string& s) {
    std::fprintf(stderr, "== %s\n", s.c_str());
    std::fflush(stderr);
}

}  // namespace corvane::driver

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: bench_driver bench [--quick] [--write-doc] [CASE...]\n"
                 "       bench_driver hostile [--write-doc] [SCENARIO...]\n"
                 "options: --out DIR, --doc FILE\n");
    return 2;
}

std::string ownDirectory() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    const std::string path(exe, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::driver;
    // Before anything else: this may run the program again under unshare.
    corvane::test::Pcscd::isolate(argv);
    signal(SIGPIPE, SIG_IGN);
    // The services and the tools take what the hard limit allows.
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    if (argc < 2) return usage();
    const std::string what = argv[1];
    Paths paths{ownDirectory(), CORVANE_BINARY, CORVANE_SOURCE_DIR "/out",
                CORVANE_SOURCE_DIR "/docs/performance.md"};
    Options options;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            options.quick = true;
        } else if (a == "--write-doc") {
            options.writeDoc = true;
        } else if ((a == "--out" || a == "--doc") && i + 1 < argc) {
            (a == "--out" ? paths.out : paths.doc) = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            options.only.push_back(a);
        }
    }
    mkdir(paths.out.c_str(), 0755);
    try {
        if (what == "bench") return runBench(paths, options);
        if (what == "hostile") return runHostile(paths, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_driver: %s\n", e.what());
        return 1;
    }
    return usage();
}
