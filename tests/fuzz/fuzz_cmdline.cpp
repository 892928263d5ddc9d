// The command-line parser on arguments split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The list starts with one empty argument, so back() is valid from the first byte. The bytes
    // "a", NUL, "b" give two arguments, and a trailing NUL adds an empty one.
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[i]));
    }
    corvane::app::Options opts;
    auto out = corvane::app::parseCommandLine(args, "corvane", opts);
    if (out.kind != corvane::app::ParseOutcome::Kind::Run && out.output.empty()) __builtin_trap();
    return 0;
}
