#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvane {

bool debugEnabled = false;

namespace {
void writeAll(std::string_view line) {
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

// "YYYY/MM/DD HH:MM:SS ", made again only when the second changes.
struct Stamp {
    time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
};

}  // namespace

void detail::startLine(fmt::memory_buffer& line) {
    thread_local Stamp cached;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cached.second) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        auto end = fmt::format_to_n(cached.text, sizeof cached.text,
                                    "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached.size = std::min(end.size, sizeof cached.text);
        cached.second = ts.tv_sec;
    }
    line.append(cached.text, cached.text + cached.size);
}

void detail::writeLine(fmt::memory_buffer& line) {
    if (line.size() == 0 || line.data()[line.size() - 1] != '\n') line.push_back('\n');
    writeAll(std::string_view(line.data(), line.size()));
}

namespace {
void writeStamped(std::string_view message) {
    fmt::memory_buffer line;
    detail::startLine(line);
    line.append(message.data(), message.data() + message.size());
    detail::writeLine(line);
}
}  // namespace

void logLine(std::string_view message) {
    writeStamped(message);
}

void fatalLine(std::string_view message) {
    writeStamped(message);
    std::_Exit(1);
}

}  // namespace corvane
