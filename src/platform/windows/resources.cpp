#include "platform/resources.h"

namespace corvane::platform {

// Windows sets no limit of its own on a process's sockets and files, short of
// its handles' (millions): it says none.
std::optional<std::size_t> openFileLimit() {
    return std::nullopt;
}

void raiseOpenFileLimit() {}

// Windows' heap gives large blocks their own mapping of itself (above about
// half a megabyte, and frees them at once); nothing to set.
void mapBlocksApartFrom(std::size_t) {}

}  // namespace corvane::platform
