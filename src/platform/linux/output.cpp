#include "platform/output.h"

#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool writeStandardOutput(std::string_view bytes) {
    return writeAll(STDOUT_FILENO, bytes);
}

bool writeStandardError(std::string_view bytes) {
    return writeAll(STDERR_FILENO, bytes);
}

}  // namespace corvane::platform
