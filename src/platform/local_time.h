#pragma once
// The workstation's wall-clock time in its own time zone, for the log's stamps.
#include <ctime>

namespace corvane::platform {

// seconds (since the epoch) as the local calendar and clock have it.
std::tm localTime(std::time_t seconds);

}  // namespace corvane::platform
