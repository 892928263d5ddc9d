#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvane {

bool debugEnabled = false;

namespace {
void writeAll(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string stamp(std::string_view message) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}
}  // namespace

void logLine(std::string_view message) { writeAll(stamp(message)); }

void fatalLine(std::string_view message) {
    writeAll(stamp(message));
    std::_Exit(1);
}

}  // namespace corvane
