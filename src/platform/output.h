#pragma once
// The process's standard output and standard error (the log), written whole.
#include <string_view>

namespace corvane::platform {

// False when the stream took less than all of bytes (it failed, or is gone).
bool writeStandardOutput(std::string_view bytes);
bool writeStandardError(std::string_view bytes);

}  // namespace corvane::platform
