// 128 connections each send the head of a 16 MiB frame and the first 8 MiB
// of its payload, then nothing.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>

#include "frames.h"
#include "json_line.h"
#include "procfs.h"
#include "scenarios.h"

namespace corvane::hostile {

// Holds unfinished frames open on args.count connections and records what that costs the service.
// One masked message is built once and shared; on a single loop, each connection gets a writer
// that pushes its share and a reader that waits for what the service does about it. This thread
// polls the atomics, decides when sending is over, lets things settle and reports. The loop is
// stopped before the release is measured against the first snapshot.
void framesHeld(const Args& args, Report& r) {
    const Service& svc = args.service;
    const int conns = args.count;
    const std::size_t frameSize = 16 * kMiB, sent = 8 * kMiB;
    // keep is below size, so the suffix is left out: the head announces 16 MiB, the payload holds
    // the first 8 MiB, and the frame is never completed.
    const BigMessage m = bigMessage("{\"id\":\"f\",\"method\":\"GetChipIdentifier\",\"args\":[\"",
                                    'a', "\"]}", frameSize, sent);
    const long before = snapshot(svc, "before_", r);
    struct Conn {
        std::unique_ptr<Ws> ws;
        // Written on the loop and read by the polling thread, hence atomic; end is a plain string
        // and is read on the loop.
        std::atomic<long> sent{0};
        std::atomic<bool> ended{false};
        std::string end;  // close CODE, eof, reset...
    };
    Loop loop;  // before the sockets on it, which go first
    std::vector<Conn> cs(static_cast<std::size_t>(conns));
    std::atomic<int> connecting{0}, opened{0}, failed{0}, done{0};
    RssPeak peak(svc.pid);
    const auto t0 = Clock::now();
    spawn(loop.ioc, [&]() -> awaitable<void> {
        co_await launch(conns, 64, connecting, [&](int i) {
            spawn(loop.ioc, [&, i]() -> awaitable<void> {
                Conn& c = cs[static_cast<std::size_t>(i)];
                c.ws = std::make_unique<Ws>(loop.ioc.get_executor(), svc.endpoint());
                const std::string err = co_await c.ws->open();
                --connecting;
                if (!err.empty()) {
                    ++failed;
                    c.end = err;
                    c.ended = true;
                    co_return;
                }
                ++opened;
                // Reads while the writer is still busy, so a close or reset in the middle of the
                // sending is recorded too.
                spawn(loop.ioc, [&]() -> awaitable<void> {
                    Frame f;
                    error_code ec = co_await c.ws->next(f);
                    c.end = ec                ? endName(ec)
                            : f.opcode == 0x8 ? "close " + std::to_string(f.closeCode())
                                              : "data";
                    c.ended = true;
                });
                error_code ec = co_await c.ws->write(m.head);
                // 128 pieces of 64 KiB. sent grows with each one, so the poll below can tell slow
                // from stuck; a single 8 MiB write would show nothing until its end.
                for (std::size_t at = 0; !ec && at < m.payload.size(); at += 65536) {
                    const std::size_t n = std::min<std::size_t>(65536, m.payload.size() - at);
                    auto [wec, wn] = co_await asio::async_write(
                        c.ws->sock, asio::buffer(m.payload.data() + at, n), tok);
                    c.sent += static_cast<long>(wn);
                    ec = wec;
                }
                // A connection whose write fails counts neither as done nor as failed; the sending
                // phase then ends by the 3 s or the 20 s limit.
                if (!ec) ++done;
            });
        });
    });
    // Sending ends when every connection has sent its share, or when nothing
    // has moved for 3 s (the service reads no more), within 20 s.
    long total = -1;
    double lastMoveS = 0;
    auto lastReport = Clock::now();
    for (auto moved = Clock::now(); msSince(t0) < 20000; std::this_thread::sleep_for(100ms)) {
        long now = 0;
        int ended = 0;
        for (auto& c : cs) now += c.sent.load(), ended += c.ended.load();
        // total starts at -1, so the first pass counts as a move even with 0 bytes sent.
        if (now != total) total = now, moved = Clock::now(), lastMoveS = msSince(t0) / 1000;
        if (done + failed == conns || msSince(moved) > 3000) break;
        if (msSince(lastReport) >= 2000) {
            lastReport = Clock::now();
            say(std::to_string(static_cast<long>(msSince(t0) / 1000)) +
                " s: " + std::to_string(now / static_cast<long>(kMiB)) + " MiB sent, " +
                std::to_string(done.load()) + " done, " + std::to_string(ended) + " closed, RSS " +
                std::to_string(test::rssKiB(svc.pid)) + " KiB");
        }
    }
    say("sent " + std::to_string(total / static_cast<long>(kMiB)) + " MiB in " +
        std::to_string(static_cast<long>(msSince(t0) / 1000)) + " s");
    std::this_thread::sleep_for(2s);
    r.add("opened", opened.load());
    r.add("connect_failed", failed.load());
    r.add("sent_mib", bench::rounded(static_cast<double>(total) / kMiB));
    r.add("sent_all_8mib", done.load());
    // Takes off the settling sleep above: sending that ended at 3.4 s is read at 5.4 s and
    // reported as 3.4.
    r.add("send_phase_s", bench::rounded(msSince(t0) / 1000 - 2, 1));
    r.add("last_progress_s", bench::rounded(lastMoveS, 1));
    r.add("peak_rss_kib", peak.stop());
    r.add("hwm_kib", test::peakRssKiB(svc.pid));
    r.add("rss_kib", test::rssKiB(svc.pid));
    r.add("fds", fdCount(svc.pid));
    loop.run([&] {
        std::map<std::string, int> ends;
        int open = 0;
        for (auto& c : cs) {
            if (c.ended)
                ++ends[c.end];
            else
                ++open;
        }
        // Failed opens set ended as well and count as closed here: 3 failed and 125 held give
        // closed 3, still_open 125.
        r.add("closed", conns - open);
        r.add("still_open", open);
        r.add("ends", tally(ends));
        // After the tally, so that our own closing does not show up among the ends.
        for (auto& c : cs)
            if (c.ws) c.ws->close();
    });
    loop.stop();
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
