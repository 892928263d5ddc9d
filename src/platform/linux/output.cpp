#include "platform/output.h"

#include <unistd.h>

#include "platform/linux/descriptors.h"

namespace corvane::platform {

bool writeStandardOutput(std::string_view bytes) {
    return posix::writeAll(STDOUT_FILENO, bytes);
}

bool writeStandardError(std::string_view bytes) {
    return posix::writeAll(STDERR_FILENO, bytes);
}

}  // namespace corvane::platform
