#pragma once
// The process logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, each
// line one write(2) so that lines of different threads never interleave.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace corvane {

// Set once at start-up, before any other thread runs; read without a lock.
extern bool debugEnabled;

void logLine(std::string_view message);

// The share of the log that one peer's lines may take, whatever they are and
// however many connections and requests they come from: a burst, then a
// steady rate, in bytes (a token bucket). A line is let through while the
// bucket holds anything and then charged for its length, so that a line
// dropped is not even formatted. Lines past it are dropped and counted; the
// count is written as a line of its own before the next line let through, or
// within a second (from the background threads) whatever comes. Copies share
// one bucket. Safe from any thread.
class LogQuota {
public:
    using Clock = std::chrono::steady_clock;
    struct Bucket;
    struct Rate {
        double burst;      // bytes at once
        double perSecond;  // bytes a second after that
    };
    // A peer's: some 800 lines of a short APDU at once, then 400 a second;
    // a flood of long lines gets 64 KiB a second.
    static constexpr Rate kPeer{128 * 1024, 64 * 1024};

    // who: whose lines they are, as the line of what was dropped says (a
    // connection's id in brackets, an origin...).
    explicit LogQuota(std::string who, Rate rate = kPeer,
                      std::function<Clock::time_point()> now = Clock::now);
    // No quota: lines under its scope are written as the service's own.
    LogQuota() = default;

    // One line: true when it may be written, with the lines dropped since the
    // last one written in dropped (their count is then reported); false when
    // it is dropped and counted. A line let through is charged with spend.
    bool take(uint64_t& dropped);
    void spend(std::size_t bytes);
    // Writes the line of what was dropped now, if anything was.
    void flush();
    // The line that says n lines were dropped; written whatever the quota.
    void report(uint64_t n) const;
    // Whether the bucket is full again: as good as a new one (what it dropped
    // is told when it goes).
    bool rested() const;

    // While one is alive, every line this thread writes (logf, logLine,
    // CORVANE_DEBUG) counts against q. Set and ended on one thread, around
    // synchronous work only: never across a co_await.
    class Scope {
    public:
        explicit Scope(const LogQuota& q);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Bucket* previous_;
    };
    // The bucket of this thread's lines, or nullptr.
    static Bucket* current();
    Bucket* bucket() const { return bucket_.get(); }

private:
    friend class LogPeers;
    std::shared_ptr<Bucket> bucket_;
};

// The quotas of the peers that have written lines lately, each the same for
// as long as any of its connections lives or it has not refilled, so that a
// peer gets no fresh share by coming back. At most `most` peers have one of
// their own at once; past them, every new peer shares one more: the whole log
// takes at most (most + 1) shares. Safe from any thread.
class LogPeers {
public:
    explicit LogPeers(std::size_t most = kMost, LogQuota::Rate rate = LogQuota::kPeer,
                      std::function<LogQuota::Clock::time_point()> now = LogQuota::Clock::now);
    static constexpr std::size_t kMost = 64;
    // The quota of the peer known by key; who says who it is in its lines.
    LogQuota of(std::string_view key, std::string who);
    std::size_t size();

private:
    const std::size_t most_;
    const LogQuota::Rate rate_;
    const std::function<LogQuota::Clock::time_point()> now_;
    std::mutex m_;
    std::unordered_map<std::string, LogQuota> peers_;
    LogQuota others_;
};

// The service's peers.
LogPeers& logPeers();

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
// Writes the line (or keeps it, see LineCapture) and charges it to this
// thread's quota, if any.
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
