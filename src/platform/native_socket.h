#pragma once
// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
#include <cstdint>

namespace corvane::platform {

// What a socket's native_handle() converts to: on Windows that is a record
// of Asio's holding the SOCKET (a UINT_PTR).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

}  // namespace corvane::platform
