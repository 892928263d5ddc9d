#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "app/origins.h"
#include "app/startup.h"
#include "consent/store.h"
#include "platform/output.h"
#include "platform/resources.h"

int main(int argc, char** argv) {
    // "corvane origins ...": the origin store, and nothing of the service.
    if (argc > 1 && std::string_view(argv[1]) == "origins") {
        const auto r = corvane::app::originsCommand(std::vector<std::string>(argv + 2, argv + argc),
                                                    argv[0], corvane::consent::defaultStorePath(),
                                                    static_cast<int64_t>(std::time(nullptr)));
        corvane::platform::writeStandardOutput(r.out);
        corvane::platform::writeStandardError(r.err);
        return r.status;
    }
    // The version goes to standard output, for scripts and bug reports; the
    // rest of the command line is run()'s.
    corvane::app::Options opts;
    const auto parsed = corvane::app::parseCommandLine(
        std::vector<std::string>(argv + 1, argv + argc), argc > 0 ? argv[0] : "corvane", opts);
    if (parsed.kind == corvane::app::ParseOutcome::Kind::Version)
        return corvane::platform::writeStandardOutput(parsed.output) ? 0 : 1;
    // Large blocks (long messages and their parse memory) come and go: give
    // them their own mappings, so that freeing one gives the memory back.
    corvane::platform::mapBlocksApartFrom(256 * 1024);
    return corvane::app::run(argc, argv);
}
