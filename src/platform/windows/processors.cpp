#include "platform/processors.h"

#include <windows.h>

#include <cstdint>

namespace corvane::platform {

// The processors of the process's group (64 at most): a machine with more
// groups runs the process on one of them unless it asks for more.
std::vector<int> allowedProcessors() {
    std::vector<int> out;
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return out;
    for (int cpu = 0; cpu < static_cast<int>(sizeof process * 8); ++cpu)
        if (process & (DWORD_PTR{1} << cpu)) out.push_back(cpu);
    return out;
}

// Threads started later do not inherit it on Windows: each I/O thread keeps
// to its processor, the threads it starts go where the system puts them.
bool keepThreadOn(int cpu) {
    if (cpu < 0 || cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8)) return false;
    return SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) != 0;
}

}  // namespace corvane::platform
