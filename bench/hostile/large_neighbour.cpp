// One client sends a 16 MiB request every 200 ms for 10 s while a neighbour
// does round trips back to back.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "frames.h"
#include "json_line.h"
#include "neighbour.h"
#include "scenarios.h"
#include "stats.h"

namespace corvane::hostile {

// Two threads share the work: the loop's thread connects, writes and reads, while this one sleeps,
// polls the atomics and takes the figures at the end. Phase 1 starts before the connection is
// opened, so the neighbour's round trips during the handshake count as loaded too.
void largeNeighbour(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    const std::size_t size = 16 * kMiB;
    const BigMessage m = bigMessage("{\"id\":\"L\",\"method\":\"GetChipIdentifier\",\"args\":[\"",
                                    'a', "\"]}", size, size);
    Neighbour nb(svc.endpoint(), Clock::duration::zero());
    std::this_thread::sleep_for(2s);  // quiet round trips: phase 0
    Loop loop;
    Ws ws(loop.ioc.get_executor(), svc.endpoint());
    std::atomic<int> sent{0}, answered{0};
    std::atomic<bool> over{false};
    std::string end = "open";
    std::vector<double> writeMs;
    RssPeak peak(svc.pid);
    nb.phase(1);
    const auto t0 = Clock::now();
    spawn(loop.ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            end = err;
            // Ends the 30 s wait below at once when the connection cannot be opened.
            over = true;
            co_return;
        }
        // Answers are read in a coroutine of their own, so that they are counted while a 16 MiB
        // write is still under way.
        spawn(loop.ioc, [&]() -> awaitable<void> {
            Frame f;
            for (;;) {
                error_code ec = co_await ws.next(f);
                if (ec || f.opcode == 0x8) {
                    end = ec ? endName(ec) : "close " + std::to_string(f.closeCode());
                    break;
                }
                ++answered;
            }
        });
        for (int k = 0; k < 50; ++k) {
            // Due times are counted from t0, not from the last write: k = 10 is due at 2 s, the
            // last (k = 49) at 9.8 s. After a slow write the overdue ones follow without a pause.
            asio::steady_timer t(loop.ioc, t0 + k * 200ms);
            co_await t.async_wait(tok);
            const auto w = Clock::now();
            const std::array<asio::const_buffer, 2> bufs{asio::buffer(m.head),
                                                         asio::buffer(m.payload)};
            auto [ec, n] = co_await asio::async_write(ws.sock, bufs, tok);
            if (ec) break;
            writeMs.push_back(msSince(w));
            ++sent;
        }
        over = true;
    });
    while (!over && msSince(t0) < 30000) std::this_thread::sleep_for(10ms);
    // Up to 5 s more for the answers still owed; loaded_s includes this wait.
    for (auto w = Clock::now(); answered < sent && msSince(w) < 5000;)
        std::this_thread::sleep_for(10ms);
    const double loadedS = msSince(t0) / 1000;
    auto times = nb.stop();
    std::sort(writeMs.begin(), writeMs.end());
    r.add("large_sent", sent.load());
    r.add("large_answered", answered.load());
    r.add("large_end", end);
    r.add("loaded_s", bench::rounded(loadedS, 1));
    r.add("large_write_p50_ms", bench::rounded(bench::percentile(writeMs, 0.5)));
    r.add("large_write_max_ms", bench::rounded(bench::percentile(writeMs, 1.0)));
    r.add("peak_rss_kib", peak.stop());
    if (!nb.error().empty()) r.add("neighbour_error", nb.error());
    r.latencies("quiet_", times[0]);
    r.latencies("neighbour_", times[1]);
    // Closed on the loop's thread, because the reader may still be waiting on the socket and asio
    // sockets may not be used from two threads at once.
    loop.run([&] { ws.close(); });
    loop.stop();
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
