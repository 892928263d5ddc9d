// 20,000 connections that send nothing, half of them held by a helper
// process: the open-file limit of one process may not reach so far.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json_line.h"
#include "procfs.h"
#include "scenarios.h"
#include "stats.h"

namespace corvane::hostile {

namespace {

namespace json = boost::json;

// What one connection went through, filled in on its holder's loop. The helper's records travel to
// the parent as JSON arrays in the order of these fields, without a name, so a change here must be
// made on both sides. Negative times are marks: connectedAt below 0 means never connected, endedAt
// below 0 that no end was seen.
struct IdleRecord {
    double connectMs = -1;    // how long the connect took
    double connectedAt = -1;  // since the start, ms
    double endedAt = -1;
    std::string end = "open";
    std::string reply;  // the first bytes the service sent, if any
};

// The first line of a reply, at most 40 bytes.
std::string firstLine(const std::string& reply) {
    // Without a line end find gives npos, and the 40-byte limit decides.
    return reply.substr(0, std::min(reply.find("\r\n"), std::size_t{40}));
}

// One process's share of the idle connections. Each binds a loopback source
// address of its own (127.0.0.2 and up): 20,000 connections from one address
// to one port make every connect search a nearly full port range.
class IdleHolder {
public:
    // Starts connecting at once on the holder's own loop; the counts can be watched from other
    // threads meanwhile. Each coroutine fills the record at its index, and cs_ has its full size
    // from the start, so the references to it stay good.
    IdleHolder(const tcp::endpoint& service, int count, int firstSource, Clock::time_point t0)
        : cs_(static_cast<std::size_t>(count)) {
        spawn(loop_.ioc, [this, service, count, firstSource, t0]() -> awaitable<void> {
            co_await launch(count, 256, connecting_, [this, service, firstSource, t0](int i) {
                spawn(loop_.ioc, [this, service, i, firstSource, t0]() -> awaitable<void> {
                    IdleRecord& r = cs_[static_cast<std::size_t>(i)];
                    // The vector may grow and move its pointers while this coroutine is suspended;
                    // the socket itself stays where it is, so s remains valid.
                    auto& s = *sockets_.emplace_back(std::make_unique<tcp::socket>(loop_.ioc));
                    const auto began = Clock::now();
                    error_code ec;
                    s.open(tcp::v4(), ec);
                    // Without this option, bind with port 0 would reserve a port before the
                    // destination is known. With it, the kernel picks one at connect, when ports
                    // can be shared between different address pairs.
                    int one = 1;
                    if (!ec)
                        setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one,
                                   sizeof one);
                    const auto source = asio::ip::address_v4(
                        0x7F000002u + static_cast<unsigned>(firstSource + i % 8));
                    if (!ec) s.bind({source, 0}, ec);
                    // Skipped if opening or binding failed, so all three kinds of failure end in
                    // the one branch below.
                    if (!ec) std::tie(ec) = co_await s.async_connect(service, tok);
                    --connecting_;
                    if (ec) {
                        r.end = "connect " + endName(ec);
                        ++failed;
                        co_return;
                    }
                    r.connectMs = msSince(began);
                    r.connectedAt =
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    ++connected;
                    char buf[512];
                    for (;;) {
                        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
                        // Keeps only the beginning but reads on, since a pending read is what
                        // notices the close. The text stays below 400 bytes: at most 199 held plus
                        // 200 more.
                        if (n && r.reply.size() < 200)
                            r.reply.append(buf, std::min<std::size_t>(n, 200));
                        if (rec) {
                            r.end = endName(rec);
                            break;
                        }
                    }
                    r.endedAt =
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    ++ended;
                });
            });
        });
    }
    // Closes every connection; what each saw.
    std::vector<IdleRecord> stop() {
        // The sockets are closed on the loop that uses them. The loop stops before cs_ is copied,
        // so that no coroutine is still writing to the records.
        loop_.run([this] {
            for (auto& s : sockets_) {
                error_code ec;
                s->close(ec);
            }
        });
        loop_.stop();
        return cs_;
    }
    std::atomic<int> connected{0}, failed{0}, ended{0};

private:
    Loop loop_;  // before the sockets on it, which go first
    std::vector<IdleRecord> cs_;
    std::vector<std::unique_ptr<tcp::socket>> sockets_;
    std::atomic<int> connecting_{0};
};

void writeLine(FILE* out, const json::object& o) {
    const std::string line = json::serialize(o);
    std::fprintf(out, "%s\n", line.c_str());
    // A pipe is fully buffered by stdio; without the flush the parent would get the counts late
    // and in lumps.
    std::fflush(out);
}

// The helper process's side: holds its share until the parent closes the
// control pipe (or 60 s), sending its counts every 100 ms and its records at
// the end, one JSON object a line.
[[noreturn]] void idleHelper(const tcp::endpoint& service, int count, Clock::time_point t0,
                             int control, int results) {
    // Runs in the forked child and owns everything it starts: the holder, the status thread and
    // the stream.
    FILE* out = fdopen(results, "w");
    IdleHolder h(service, count, 8, t0);
    std::atomic<bool> over{false};
    std::thread status([&] {
        while (!over) {
            writeLine(out, {{"connected", h.connected.load()},
                            {"failed", h.failed.load()},
                            {"ended", h.ended.load()}});
            std::this_thread::sleep_for(100ms);
        }
    });
    // Nothing is ever written to the control pipe: poll returns on the hang-up when the last write
    // end closes. That also happens when the parent dies, so the helper does not outlive it for
    // long.
    pollfd p{control, POLLIN, 0};
    ::poll(&p, 1, 60000);
    over = true;
    // Joined before the records go out, so that only one thread at a time writes to the stream and
    // a count cannot land between them.
    status.join();
    for (auto& r : h.stop())
        writeLine(out,
                  {{"record", {r.connectMs, r.connectedAt, r.endedAt, r.end, firstLine(r.reply)}}});
    writeLine(out, {{"done", true}});
    // Leaves without running destructors or exit handlers, and without flushing stdio buffers
    // copied from the parent at the fork, which would print their contents twice. Our own lines
    // were flushed one by one.
    std::_Exit(0);
}

// The parent's side of the helper: its counts as they come, its records at
// the end.
class HelperResults {
public:
    // The reading thread starts in the initialiser list. thread_ must stay the last member, so
    // that the counts and records_ exist before the thread touches them.
    explicit HelperResults(int fd)
        : thread_([this, fd] {
              FILE* in = fdopen(fd, "r");
              char line[4096];
              while (in && std::fgets(line, sizeof line, in)) {
                  json::error_code ec;
                  const json::value v = json::parse(line, ec);
                  // A line that is not a JSON object is passed over, and reading continues with
                  // the next.
                  if (ec || !v.is_object()) continue;
                  const json::object& o = v.get_object();
                  if (o.contains("connected")) {
                      connected = static_cast<int>(o.at("connected").to_number<double>());
                      failed = static_cast<int>(o.at("failed").to_number<double>());
                      ended = static_cast<int>(o.at("ended").to_number<double>());
                  } else if (const auto* rec = o.if_contains("record")) {
                      const json::array& a = rec->get_array();
                      IdleRecord r;
                      r.connectMs = a.at(0).to_number<double>();
                      r.connectedAt = a.at(1).to_number<double>();
                      r.endedAt = a.at(2).to_number<double>();
                      r.end = std::string(a.at(3).as_string());
                      r.reply = std::string(a.at(4).as_string());
                      records_.push_back(std::move(r));
                  } else if (o.contains("done")) {
                      break;
                  }
              }
              // Reached at the end of the pipe as well as after the "done" line, so a helper that
              // died early does not keep collect waiting for 10 s; what was read until then is in
              // records_.
              done = true;
              if (in) std::fclose(in);
          }) {}
    // The records, once the helper has sent them all (within 10 s of its stop).
    bool collect(std::vector<IdleRecord>& into) {
        for (auto w = Clock::now(); !done && msSince(w) < 10000;) std::this_thread::sleep_for(10ms);
        if (!done) {
            thread_.detach();
            return false;
        }
        // After the join the thread can no longer add to records_, so they are read without a
        // lock.
        thread_.join();
        into.insert(into.end(), records_.begin(), records_.end());
        return true;
    }
    std::atomic<int> connected{0}, failed{0}, ended{0};
    std::atomic<bool> done{false};

private:
    std::vector<IdleRecord> records_;
    std::thread thread_;
};

}  // namespace

// Splits the connections between this process and a forked helper and watches the service until it
// has closed them or the time is up. Then it merges both sets of records and sorts the outcomes.
// The baselines for descriptors, log and overflows are taken before the first connect; the helper
// is told to stop by closing the control pipe and answers through the results pipe.
void idleHttp(const Args& args, Report& r) {
    const Service& svc = args.service;
    const int conns = args.count;
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit to the hard one. It is done before the fork, so the helper inherits
    // it.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    r.add("client_nofile_each", static_cast<long>(lim.rlim_cur));
    const long baseFds = snapshot(svc, "before_", r);
    const std::uintmax_t logAt = logSize(svc);
    // A running total of the system, not of this run: only the difference at the end says
    // something.
    const long overflows = tcpExt("ListenOverflows");
    // An odd count leaves the extra connection here: of 5, the helper takes 2 and this process 3.
    const int helperShare = conns / 2;
    int control[2], results[2];
    if (pipe(control) != 0 || pipe(results) != 0) throw std::runtime_error("pipe failed");
    // Taken before the fork, so the times in both processes' records count from the same moment.
    const auto t0 = Clock::now();
    // Comes before HelperResults and the holder are started: a fork copies only the calling
    // thread, and the child would get their state without the threads behind it.
    const pid_t helper = fork();
    if (helper < 0) throw std::runtime_error("fork failed");
    if (helper == 0) {
        // The helper must drop its own copy of the write end, or its poll would never see the
        // hang-up.
        close(control[1]);
        close(results[0]);
        idleHelper(svc.endpoint(), helperShare, t0, control[0], results[1]);
    }
    close(control[0]);
    // Likewise here: while this process held a write end, the reader would not see the pipe end
    // when the helper exits.
    close(results[1]);
    HelperResults fromHelper(results[0]);
    IdleHolder own(svc.endpoint(), conns - helperShare, 0, t0);
    // The helper's share comes from its last status line, so these sums can lag by about 100 ms.
    auto connected = [&] { return own.connected + fromHelper.connected; };
    auto failed = [&] { return own.failed + fromHelper.failed; };
    auto ended = [&] { return own.ended + fromHelper.ended; };
    long peakFds = 0, peakRss = 0, heldThreads = 0;
    double allConnectedMs = -1;
    // Held until the service has closed them all, or 14 s after the last
    // connect, within 40 s.
    while (msSince(t0) < 40000) {
        const long fds = fdCount(svc.pid);
        // Memory and threads are taken at the moment of the most descriptors; they are not peaks
        // of their own.
        if (fds > peakFds)
            peakFds = fds, peakRss = test::rssKiB(svc.pid),
            heldThreads = test::threadCount(svc.pid);
        // connected does not fall when a connection ends, so this sum reaches conns even if the
        // service closes some while others still connect. With the last one through at 3 s,
        // holding ends at 17 s at the latest.
        if (allConnectedMs < 0 && connected() + failed() == conns) allConnectedMs = msSince(t0);
        if (allConnectedMs >= 0 &&
            (ended() + failed() == conns || msSince(t0) > allConnectedMs + 14000))
            break;
        std::this_thread::sleep_for(100ms);
    }
    const double heldMs = msSince(t0);
    r.add("end_fds", fdCount(svc.pid));
    close(control[1]);  // the helper stops and sends its records
    std::vector<IdleRecord> records;
    const bool helperDone = fromHelper.collect(records);
    {
        std::vector<IdleRecord> mine = own.stop();
        records.insert(records.begin(), mine.begin(), mine.end());
    }
    if (!helperDone) r.add("helper", "no records in 10 s");
    waitpid(helper, nullptr, WNOHANG);
    std::vector<double> later, connectMs;
    int atOnce = 0, open = 0, replied = 0, slowConnects = 0;
    std::map<std::string, int> ends, replies;
    for (auto& rec : records) {
        ++ends[rec.end];
        // Failed connects appear in ends only; connect_failed is worked out below from the records
        // missing in connectMs.
        if (rec.connectedAt < 0) continue;
        connectMs.push_back(rec.connectMs);
        slowConnects += rec.connectMs > 900;
        if (!rec.reply.empty()) {
            ++replied;
            ++replies[firstLine(rec.reply)];
        }
        if (rec.endedAt < 0) {
            ++open;
            continue;
        }
        // Counted from each connection's own connect: connected at 2,500 ms and ended at 3,100 ms
        // is 600 ms, at once; ended at 12,500 ms it goes into later as 10 s.
        const double after = rec.endedAt - rec.connectedAt;
        if (after < 1000)
            ++atOnce;
        else
            later.push_back(after / 1000);
    }
    std::sort(later.begin(), later.end());
    std::sort(connectMs.begin(), connectMs.end());
    r.add("records", records.size());
    r.add("connected", connectMs.size());
    r.add("connect_failed", records.size() - connectMs.size());
    r.add("connect_all_s", bench::rounded(allConnectedMs / 1000, 2));
    r.add("connect_max_ms", bench::rounded(bench::percentile(connectMs, 1.0)));
    r.add("connects_over_900ms", slowConnects);
    r.add("listen_overflows", tcpExt("ListenOverflows") - overflows);
    r.add("base_fds", baseFds);
    r.add("peak_fds", peakFds);
    r.add("held_at_peak", peakFds - baseFds);
    r.add("rss_at_peak_kib", peakRss);
    r.add("threads_at_peak", heldThreads);
    r.add("closed_within_1s", atOnce);
    r.add("closed_later", later.size());
    r.add("closed_later_min_s", bench::rounded(bench::percentile(later, 0), 2));
    r.add("closed_later_p50_s", bench::rounded(bench::percentile(later, 0.5), 2));
    r.add("closed_later_max_s", bench::rounded(bench::percentile(later, 1.0), 2));
    r.add("still_open", open);
    r.add("ends", tally(ends));
    r.add("replied", replied);
    r.add("replies", tally(replies));
    r.add("held_s", bench::rounded(heldMs / 1000, 1));
    // Log lines by their time stamp ("YYYY/MM/DD HH:MM:SS ").
    const auto lines = logLinesFrom(svc, logAt);
    std::map<std::string, int> perSecond;
    // The stamp without its trailing blank is 19 characters, so lines of the same second share a
    // key.
    for (auto& l : lines) ++perSecond[l.substr(0, 19)];
    int maxPerSecond = 0;
    for (auto& [s, n] : perSecond) maxPerSecond = std::max(maxPerSecond, n);
    r.add("log_lines", lines.size());
    r.add("log_lines_per_s_mean",
          bench::rounded(static_cast<double>(lines.size()) / (heldMs / 1000), 1));
    r.add("log_lines_per_s_max", maxPerSecond);
    if (!lines.empty()) r.add("log_first", lines.front().substr(0, 120));
    afterRelease(svc, baseFds, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
