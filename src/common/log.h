#pragma once
// The process logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, each
// line one write(2) so that lines of different threads never interleave.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace corvane {

// Set once at start-up, before any other thread runs; read without a lock.
extern bool debugEnabled;

void logLine(std::string_view message);

// The share of the log that one connection's lines may take: a burst, then a
// steady rate (a token bucket). Lines past it are dropped and counted; the
// next line written for the connection, or the end of the quota, is preceded
// by one line that says how many. Safe from any thread.
class LogQuota {
public:
    using Clock = std::chrono::steady_clock;
    struct Rate {
        double burst;      // lines at once
        double perSecond;  // lines a second after that
    };
    static constexpr Rate kConnection{200, 20};

    // who: the connection's id, which the line of what was dropped begins with.
    explicit LogQuota(std::string who, Rate rate = kConnection,
                      std::function<Clock::time_point()> now = Clock::now);
    ~LogQuota();
    LogQuota(const LogQuota&) = delete;
    LogQuota& operator=(const LogQuota&) = delete;

    // One line: true when it may be written, with the lines dropped since the
    // last one written in dropped (their count is then reported); false when
    // it is dropped and counted.
    bool take(uint64_t& dropped);
    // Writes the line of what was dropped now, if anything was.
    void flush();
    // The line that says n lines were dropped; written whatever the quota.
    void report(uint64_t n) const;

    // While one is alive, every line this thread writes (logf, logLine,
    // CORVANE_DEBUG) counts against q. Set and ended on one thread, around
    // synchronous work only: never across a co_await.
    class Scope {
    public:
        explicit Scope(LogQuota& q);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        LogQuota* previous_;
    };
    // The quota of this thread's lines, or nullptr.
    static LogQuota* current();

private:
    const std::string who_;
    const Rate rate_;
    const std::function<Clock::time_point()> now_;
    std::mutex m_;
    double tokens_;
    Clock::time_point last_;
    uint64_t dropped_ = 0;
};

// While one is alive, the lines this thread writes are kept in it, whole
// with their date and time, instead of being written: a call that may be
// made again keeps what it wrote until it knows which of its lines count.
// Set and ended on one thread, around synchronous work only.
class LineCapture {
public:
    LineCapture();
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;
    // Lines are written again from here on.
    void end();
    // Writes the lines kept from index from up to index to, as they are.
    void write(std::size_t from, std::size_t to) const;
    std::vector<std::string> lines;
    // The capture this thread's lines go to, or nullptr.
    static LineCapture* current();

private:
    LineCapture* previous_;
    bool ended_ = false;
};

namespace detail {
// A line is built in one buffer, on the stack for the usual short line.
void startLine(fmt::memory_buffer& line);
void writeLine(fmt::memory_buffer& line);
// Whether this thread may write a line now (see LogQuota::Scope); first
// writes the line of what its quota dropped, if anything was.
bool admit();
// A line that was admitted already.
void writeStamped(std::string_view message);
}  // namespace detail

// Writes the line, whatever the quota, and ends the process at once with
// status 1; nothing else runs.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (!detail::admit()) return;
    fmt::memory_buffer line;
    detail::startLine(line);
    fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
    detail::writeLine(line);
}

// The same with a format compiled ahead (FMT_COMPILE), for the lines every
// request writes: nothing of the format is parsed at run time.
template <typename S, typename... Args,
          std::enable_if_t<fmt::detail::is_compiled_string<S>::value, int> = 0>
void logf(const S& f, Args&&... args) {
    if (!detail::admit()) return;
    fmt::memory_buffer line;
    detail::startLine(line);
    fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
    detail::writeLine(line);
}

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
    fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Debug lines carry "[DEBUG] " in front and are written only with -debug. The
// arguments are not formatted at all otherwise, nor for a line past its quota.
#define CORVANE_DEBUG(...)                                                            \
    do {                                                                              \
        if (::corvane::debugEnabled && ::corvane::detail::admit())                    \
            ::corvane::detail::writeStamped("[DEBUG] " + ::fmt::format(__VA_ARGS__)); \
    } while (0)

}  // namespace corvane
