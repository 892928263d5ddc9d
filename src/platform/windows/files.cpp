#include "platform/files.h"

// Not yet on Windows: no file is read.

namespace corvane::platform {

RegularFile readRegularFile(const std::string&, std::size_t) {
    return {};
}

}  // namespace corvane::platform
