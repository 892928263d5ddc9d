#include "platform/resources.h"

#include <malloc.h>
#include <sys/resource.h>

namespace corvane::platform {

std::optional<std::size_t> openFileLimit() {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
    return static_cast<std::size_t>(files.rlim_cur);
}

void raiseOpenFileLimit() {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

void mapBlocksApartFrom(std::size_t bytes) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace corvane::platform
