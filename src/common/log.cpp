/*
 * Builds stamped log lines and sends them to standard error or to a capture. A line first passes
 * admit(), which asks the thread's quota; startLine then adds the time, and writeLine ends the
 * line and picks its destination. The current capture and quota are thread-local pointers whose
 * holders restore the previous one, so nested holders must end in reverse order. A quota may be
 * shared by threads and guards its tokens with its own mutex.
 */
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
        // write may take only part of the line, so the loop continues from there. After an error
        // other than EINTR the rest of the line is dropped.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

thread_local LineCapture* currentCapture = nullptr;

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
    // Each thread has its own stamp, so this needs no lock, and localtime_r runs at most once a
    // second per thread.
    if (ts.tv_sec != cached.second) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        auto end = fmt::format_to_n(cached.text, sizeof cached.text,
                                    "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // format_to_n returns the full length even when it had to cut the text.
        cached.size = std::min(end.size, sizeof cached.text);
        cached.second = ts.tv_sec;
    }
    line.append(cached.text, cached.text + cached.size);
}

void detail::writeLine(fmt::memory_buffer& line) {
    // The empty test comes first, since size() - 1 would wrap around at zero.
    if (line.size() == 0 || line.data()[line.size() - 1] != '\n') line.push_back('\n');
    if (currentCapture) {
        currentCapture->lines.emplace_back(line.data(), line.size());
        return;
    }
    writeAll(std::string_view(line.data(), line.size()));
}

LineCapture::LineCapture() : previous_(currentCapture) {
    currentCapture = this;
}

LineCapture::~LineCapture() {
    end();
}

LineCapture* LineCapture::current() {
    return currentCapture;
}

void LineCapture::end() {
    // Restores only once: after an explicit end(), the destructor must not replace a capture that
    // was set since.
    if (!ended_) currentCapture = previous_;
    ended_ = true;
}

void LineCapture::write(std::size_t from, std::size_t to) const {
    // Goes straight to writeAll, past any current capture, as the lines already carry their stamp
    // and newline.
    for (std::size_t i = from; i < to && i < lines.size(); ++i) writeAll(lines[i]);
}

void detail::writeStamped(std::string_view message) {
    fmt::memory_buffer line;
    startLine(line);
    line.append(message.data(), message.data() + message.size());
    writeLine(line);
}

// ---- the quota of a connection's lines --------------------------------------

namespace {
thread_local LogQuota* currentQuota = nullptr;
}  // namespace

// The bucket starts full. last_ calls now_, which works because now_ is declared, and so
// initialised, before it.
LogQuota::LogQuota(std::string who, Rate rate, std::function<Clock::time_point()> now)
    : who_(std::move(who)), rate_(rate), now_(std::move(now)), tokens_(rate.burst), last_(now_()) {}

LogQuota::~LogQuota() {
    flush();
}

bool LogQuota::take(uint64_t& dropped) {
    std::lock_guard lock(m_);
    const Clock::time_point t = now_();
    // Refills for the time passed, up to the burst: at 20 a second, 0.05 seconds earn one line.
    // Fractions are kept between calls.
    if (t > last_) {
        const double seconds = std::chrono::duration<double>(t - last_).count();
        tokens_ = std::min(rate_.burst, tokens_ + seconds * rate_.perSecond);
        last_ = t;
    }
    if (tokens_ < 1) {
        ++dropped_;
        return false;
    }
    tokens_ -= 1;
    // Hands the count over and clears it under the lock, so no dropped line is reported twice.
    dropped = std::exchange(dropped_, 0);
    return true;
}

void LogQuota::flush() {
    uint64_t dropped;
    {
        // The lock ends before report() writes, so a slow write does not hold up other threads in
        // take().
        std::lock_guard lock(m_);
        dropped = std::exchange(dropped_, 0);
    }
    if (dropped > 0) report(dropped);
}

void LogQuota::report(uint64_t dropped) const {
    fmt::memory_buffer line;
    detail::startLine(line);
    fmt::format_to(std::back_inserter(line),
                   "[{}] Dropped {} log lines of this connection: it may write {} at once, then "
                   "{} a second",
                   who_, dropped, rate_.burst, rate_.perSecond);
    detail::writeLine(line);
}

LogQuota::Scope::Scope(LogQuota& q) : previous_(currentQuota) {
    currentQuota = &q;
}

LogQuota::Scope::~Scope() {
    currentQuota = previous_;
}

LogQuota* LogQuota::current() {
    return currentQuota;
}

bool detail::admit() {
    LogQuota* q = currentQuota;
    if (!q) return true;
    uint64_t dropped = 0;
    if (!q->take(dropped)) return false;
    // Not counted itself: it stands for lines that were.
    if (dropped > 0) q->report(dropped);
    return true;
}

void logLine(std::string_view message) {
    if (detail::admit()) detail::writeStamped(message);
}

void fatalLine(std::string_view message) {
    // _Exit runs no destructors, so a line kept in a capture would be lost.
    currentCapture = nullptr;
    detail::writeStamped(message);
    std::_Exit(1);
}

}  // namespace corvane
