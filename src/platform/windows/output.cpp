#include "platform/output.h"

#include <windows.h>

namespace corvane::platform {

namespace {

bool writeAll(DWORD which, std::string_view bytes) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

}  // namespace

bool writeStandardOutput(std::string_view bytes) {
    return writeAll(STD_OUTPUT_HANDLE, bytes);
}

bool writeStandardError(std::string_view bytes) {
    return writeAll(STD_ERROR_HANDLE, bytes);
}

}  // namespace corvane::platform
