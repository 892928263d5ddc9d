#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    // The version goes to standard output, for scripts and bug reports; the
    // rest of the command line is run()'s.
    corvane::app::Options opts;
    const auto parsed = corvane::app::parseCommandLine(
        std::vector<std::string>(argv + 1, argv + argc), argc > 0 ? argv[0] : "corvane", opts);
    if (parsed.kind == corvane::app::ParseOutcome::Kind::Version) {
        const ssize_t n = ::write(STDOUT_FILENO, parsed.output.data(), parsed.output.size());
        return n == static_cast<ssize_t>(parsed.output.size()) ? 0 : 1;
    }
    // Large blocks (long messages and their parse memory) come and go: give
    // them their own mappings, so that freeing one gives the memory back.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return corvane::app::run(argc, argv);
}
