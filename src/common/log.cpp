#include "common/log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/background.h"
#include "platform/local_time.h"
#include "platform/output.h"

namespace corvane {

bool debugEnabled = false;

namespace {
void writeAll(std::string_view line) {
    platform::writeStandardError(line);
}

thread_local LineCapture* currentCapture = nullptr;
thread_local LogQuota::Bucket* currentQuota = nullptr;

// "YYYY/MM/DD HH:MM:SS ", made again only when the second changes.
struct Stamp {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
};

}  // namespace

struct LogQuota::Bucket : std::enable_shared_from_this<Bucket> {
    Bucket(std::string who, Rate rate, std::function<Clock::time_point()> now)
        : who(std::move(who)),
          rate(rate),
          now(std::move(now)),
          tokens(rate.burst),
          last(this->now()) {}
    ~Bucket() { flush(); }

    // Refills for the time since the last look; under m.
    void refill() {
        const Clock::time_point t = now();
        if (t > last) {
            const double seconds = std::chrono::duration<double>(t - last).count();
            tokens = std::min(rate.burst, tokens + seconds * rate.perSecond);
            last = t;
        }
    }
    bool take(uint64_t& out) {
        bool schedule = false, let = false;
        {
            std::lock_guard lock(m);
            refill();
            let = tokens > 0;
            if (!let) ++dropped;
            // At most one report a second: a line let through in a flood
            // tells what was dropped before it only if none was told lately.
            if (dropped > 0 && let && last >= lastReport + std::chrono::seconds(1)) {
                out = std::exchange(dropped, 0);
                lastReport = last;
            } else if (dropped > 0 && !reportDue) {
                schedule = reportDue = true;
            }
        }
        // Told within a second even if nothing is let through meanwhile.
        if (schedule) {
            runInBackgroundAfter(std::chrono::seconds(1), [weak = weak_from_this()] {
                // One that has gone told what it dropped as it went.
                auto self = weak.lock();
                if (!self) return;
                {
                    std::lock_guard lock(self->m);
                    self->reportDue = false;
                    self->refill();
                    self->lastReport = self->last;
                }
                self->flush();
            });
        }
        return let;
    }
    void spend(std::size_t bytes) {
        std::lock_guard lock(m);
        tokens -= static_cast<double>(bytes);
    }
    void flush() {
        uint64_t n;
        {
            std::lock_guard lock(m);
            n = std::exchange(dropped, 0);
        }
        if (n > 0) report(n);
    }
    bool rested() {
        std::lock_guard lock(m);
        refill();
        return tokens >= rate.burst;
    }
    static std::string size(double bytes) {
        const auto n = static_cast<uint64_t>(bytes);
        return n % 1024 == 0 ? fmt::format("{} KiB", n / 1024) : fmt::format("{} bytes", n);
    }
    // Not counted itself, nor kept by a capture: it stands for lines that were.
    void report(uint64_t n) const {
        fmt::memory_buffer line;
        detail::startLine(line);
        fmt::format_to(std::back_inserter(line),
                       "Dropped {} log lines of {}: a peer's lines may take {} of the log at once, "
                       "then {} a second\n",
                       n, who, size(rate.burst), size(rate.perSecond));
        writeAll(std::string_view(line.data(), line.size()));
    }

    const std::string who;
    const Rate rate;
    const std::function<Clock::time_point()> now;
    std::mutex m;
    double tokens;
    Clock::time_point last;
    Clock::time_point lastReport = Clock::time_point::min();
    uint64_t dropped = 0;
    bool reportDue = false;  // a report is scheduled
};

void detail::startLine(fmt::memory_buffer& line) {
    thread_local Stamp cached;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cached.second) {
        const std::tm tm = platform::localTime(now);
        auto end = fmt::format_to_n(cached.text, sizeof cached.text,
                                    "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached.size = std::min(end.size, sizeof cached.text);
        cached.second = now;
    }
    line.append(cached.text, cached.text + cached.size);
}

void detail::writeLine(fmt::memory_buffer& line) {
    if (line.size() == 0 || line.data()[line.size() - 1] != '\n') line.push_back('\n');
    if (currentQuota) currentQuota->spend(line.size());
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

// ---- the quotas of the peers' lines -----------------------------------------

LogQuota::LogQuota(std::string who, Rate rate, std::function<Clock::time_point()> now)
    : bucket_(std::make_shared<Bucket>(std::move(who), rate, std::move(now))) {}

bool LogQuota::take(uint64_t& dropped) {
    dropped = 0;
    return !bucket_ || bucket_->take(dropped);
}

void LogQuota::spend(std::size_t bytes) {
    if (bucket_) bucket_->spend(bytes);
}

void LogQuota::flush() {
    if (bucket_) bucket_->flush();
}

void LogQuota::report(uint64_t n) const {
    if (bucket_) bucket_->report(n);
}

bool LogQuota::rested() const {
    return !bucket_ || bucket_->rested();
}

LogQuota::Scope::Scope(const LogQuota& q) : previous_(currentQuota) {
    currentQuota = q.bucket();
}

LogQuota::Scope::~Scope() {
    currentQuota = previous_;
}

LogQuota::Bucket* LogQuota::current() {
    return currentQuota;
}

bool detail::admit() {
    LogQuota::Bucket* q = currentQuota;
    if (!q) return true;
    uint64_t dropped = 0;
    if (!q->take(dropped)) return false;
    if (dropped > 0) q->report(dropped);
    return true;
}

LogPeers::LogPeers(std::size_t most, LogQuota::Rate rate,
                   std::function<LogQuota::Clock::time_point()> now)
    : most_(most),
      rate_(rate),
      now_(std::move(now)),
      others_(fmt::format("other clients (past {} peers at once)", most), rate, now_) {}

LogQuota LogPeers::of(std::string_view key, std::string who) {
    std::lock_guard lock(m_);
    const std::string k(key);
    if (auto it = peers_.find(k); it != peers_.end()) return it->second;
    if (peers_.size() >= most_) {
        // A peer no one holds whose share is whole again is as a new one.
        std::erase_if(peers_, [](const auto& p) {
            return p.second.bucket_.use_count() == 1 && p.second.rested();
        });
    }
    if (peers_.size() >= most_) return others_;
    return peers_.emplace(k, LogQuota(std::move(who), rate_, now_)).first->second;
}

std::size_t LogPeers::size() {
    std::lock_guard lock(m_);
    return peers_.size();
}

LogPeers& logPeers() {
    static LogPeers* peers = new LogPeers();  // lives until the end
    return *peers;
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
