#include "platform/local_time.h"

namespace corvane::platform {

std::tm localTime(std::time_t seconds) {
    std::tm tm{};
    localtime_s(&tm, &seconds);
    return tm;
}

}  // namespace corvane::platform
