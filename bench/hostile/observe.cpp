/*
 * Reads one process from outside and turns what it finds into figures in a Report. A scenario
 * takes a snapshot before its clients connect and keeps the descriptor count it returns;
 * afterRelease later waits for the count to fall back to that level, and endOfRun adds the closing
 * figures. RssPeak samples meanwhile, sharing two atomics with its owner.
 */
#include "observe.h"

#include <fstream>
#include <sstream>

#include "json_line.h"
#include "procfs.h"
#include "ws_client.h"

namespace corvane::hostile {

tcp::endpoint Service::endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// A zombie still has its /proc entry, so the state is read too; without the file no line is read
// and the answer is false.
bool alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    return false;
}

long fdCount(pid_t pid) {
    return alive(pid) ? static_cast<long>(test::openDescriptors(pid)) : -1;
}

long snapshot(const Service& s, const std::string& prefix, Report& r) {
    const long fds = fdCount(s.pid);
    r.add(prefix + "rss_kib", test::rssKiB(s.pid));
    r.add(prefix + "hwm_kib", test::peakRssKiB(s.pid));
    r.add(prefix + "fds", fds);
    r.add(prefix + "threads", test::threadCount(s.pid));
    return fds;
}

// thread_ is declared last, so stop_ and peak_ are initialised before the sampling starts.
RssPeak::RssPeak(pid_t pid)
    : pid_(pid), thread_([this] {
          while (!stop_) {
              const long r = test::rssKiB(pid_);
              if (r > peak_) peak_ = r;
              std::this_thread::sleep_for(10ms);
          }
      }) {}

long RssPeak::stop() {
    stop_ = true;
    // The destructor calls stop() again after an explicit call; joinable() keeps it from joining
    // twice.
    if (thread_.joinable()) thread_.join();
    return peak_;
}

bool healthy(const Service& s) {
    const test::HttpReply r = test::httpRequest(s.port, "GET", "/health");
    return r.status == 200 && r.body.find("\"ok\"") != std::string::npos;
}

void afterRelease(const Service& s, long base, Report& r) {
    // A process that has gone counts as -1, which ends the wait at once; service_alive then tells
    // this from a real release.
    const auto t0 = Clock::now();
    while (fdCount(s.pid) > base && msSince(t0) < 5000) std::this_thread::sleep_for(20ms);
    if (fdCount(s.pid) > base)
        r.add("fds_back_ms", "not in 5 s");
    else
        r.add("fds_back_ms", bench::rounded(msSince(t0), 0));
    snapshot(s, "after_", r);
    std::this_thread::sleep_for(1s);
    r.add("settled_rss_kib", test::rssKiB(s.pid));
}

void endOfRun(const Service& s, Report& r) {
    r.add("service_alive", alive(s.pid) ? "yes" : "no");
    r.add("health_after", healthy(s) ? "yes" : "no");
}

long tcpExt(const std::string& name) {
    std::ifstream f("/proc/net/netstat");
    std::string keys, values;
    // Names and values come as pairs of lines, read in step: "TcpExt: A B" over "TcpExt: 5 7"
    // gives 7 for B.
    while (std::getline(f, keys) && std::getline(f, values)) {
        if (keys.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream k(keys), v(values);
        std::string key, value;
        while (k >> key && v >> value)
            if (key == name) return std::atol(value.c_str());
    }
    return -1;
}

std::uintmax_t logSize(const Service& s) {
    std::ifstream f(s.log, std::ios::binary | std::ios::ate);
    return f ? static_cast<std::uintmax_t>(f.tellg()) : 0;
}

std::vector<std::string> logLinesFrom(const Service& s, std::uintmax_t offset) {
    std::ifstream f(s.log, std::ios::binary);
    std::vector<std::string> lines;
    if (!f) return lines;
    f.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

}  // namespace corvane::hostile
