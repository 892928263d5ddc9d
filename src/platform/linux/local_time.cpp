#include "platform/local_time.h"

#include <time.h>

namespace corvane::platform {

std::tm localTime(std::time_t seconds) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

}  // namespace corvane::platform
