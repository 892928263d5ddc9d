#pragma once
// The process logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, each
// line one write(2) so that lines of different threads never interleave.
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace corvane {

// Set once at start-up, before any other thread runs; read without a lock.
extern bool debugEnabled;

void logLine(std::string_view message);

namespace detail {
// A line is built in one buffer, on the stack for the usual short line.
void startLine(fmt::memory_buffer& line);
void writeLine(fmt::memory_buffer& line);
}  // namespace detail

// Writes the line and ends the process at once with status 1; nothing else runs.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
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
// arguments are not formatted at all otherwise.
#define CORVANE_DEBUG(...)                                                                        \
    do {                                                                                          \
        if (::corvane::debugEnabled) ::corvane::logLine("[DEBUG] " + ::fmt::format(__VA_ARGS__)); \
    } while (0)

}  // namespace corvane
