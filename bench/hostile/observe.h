#pragma once
// The service under test, seen from outside: /proc/PID (VmRSS, VmHWM,
// descriptors, threads), its log file, /health, and the kernel's counters.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "report.h"

namespace corvane::hostile {

struct Service {
    int port = 0;
    pid_t pid = 0;
    std::string log;  // the file its standard error goes to
    tcp::endpoint endpoint() const;
};

// Running, not a zombie.
bool alive(pid_t pid);
// Descriptors of a process, or -1 once it has gone.
long fdCount(pid_t pid);

// The service's memory, peak memory, descriptors and threads under prefix
// ("before_rss_kib"...); returns the descriptors.
long snapshot(const Service& s, const std::string& prefix, Report& r);

// The resident memory of pid every 10 ms on a thread of its own; the peak.
class RssPeak {
public:
    explicit RssPeak(pid_t pid);
    ~RssPeak() { stop(); }
    long stop();

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

bool healthy(const Service& s);

// After the clients have gone: waits (up to 5 s) until the service's
// descriptors are back to base, then takes the after_ snapshot, and the
// resident memory a second later.
void afterRelease(const Service& s, long base, Report& r);

// Whether the service is still there and answers /health: the last figures
// of every scenario.
void endOfRun(const Service& s, Report& r);

// A TcpExt counter of /proc/net/netstat (this network namespace, every
// process in it), or -1.
long tcpExt(const std::string& name);

// The size of the service's log so far, and its lines from an offset on.
std::uintmax_t logSize(const Service& s);
std::vector<std::string> logLinesFrom(const Service& s, std::uintmax_t offset);

}  // namespace corvane::hostile
