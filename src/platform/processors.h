#pragma once
// The processors the process may run on, and keeping a thread to one of them
// (see app::Service for why its I/O threads do).
#include <vector>

namespace corvane::platform {

// The processors this process may run on (its affinity), in order; empty when
// they cannot be read.
std::vector<int> allowedProcessors();

// Keeps the calling thread on processor cpu; on Linux the threads it starts
// later inherit that. False (and nothing changed) when the system refuses.
bool keepThreadOn(int cpu);

}  // namespace corvane::platform
