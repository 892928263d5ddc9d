#pragma once
// "corvane origins list | allow ORIGIN | revoke ORIGIN": the user's origin
// store (consent/store.h) from the command line.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

struct CommandOutcome {
    int status = 0;   // 0 done, 1 the store could not be read or written, 2 a bad command line
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Runs the subcommand with args (after "origins") on the store at storePath
// ("" when the user has no home folder), at now (seconds since the epoch).
CommandOutcome originsCommand(const std::vector<std::string>& args, std::string_view program,
                              const std::string& storePath, int64_t now);

std::string originsUsage(std::string_view program, const std::string& storePath);

}  // namespace corvane::app
