#pragma once
// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
#include <cstdint>

namespace corvane::platform {

// What a socket's native_handle() converts to (on Windows that is a record of
// Asio's, not constexpr, holding the SOCKET, a UINT_PTR).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// No socket: what a closed socket's native_handle() gives (-1 on Linux,
// INVALID_SOCKET on Windows).
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

}  // namespace corvane::platform
