// A 16 MiB request whose arguments are 8 million zeros (each a JSON value of
// its own when parsed): once, then on 30 connections at once.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>

#include "frames.h"
#include "procfs.h"
#include "scenarios.h"

namespace corvane::hostile {

namespace {

// The first zero takes 1 byte and each later one 2. With a prefix of 47 bytes and a suffix of 2,
// the loop stops at 16,777,214 bytes, after 8,388,584 zeros, and the suffix brings the body to
// 16,777,216.
BigMessage zerosMessage() {
    const std::string prefix = "{\"id\":\"z\",\"method\":\"GetChipIdentifier\",\"args\":[";
    const std::string suffix = "]}";
    std::string body = prefix;
    const std::size_t size = 16 * kMiB;
    while (body.size() + suffix.size() + 2 <= size)
        body += body.size() == prefix.size() ? "0" : ",0";
    // A prefix of even length would leave the message one byte short; JSON allows a space after
    // the bracket, so one fills the gap.
    if (body.size() + suffix.size() < size) body.insert(prefix.size(), " ");  // 16 MiB exactly
    body += suffix;
    return bigMessage(std::move(body));
}

// The message on n connections at once: what each got, the service's peak
// memory meanwhile and its memory afterwards, under name_.
void step(const Service& svc, const BigMessage& m, const std::string& name, int n, Report& r) {
    Loop loop;
    std::vector<std::unique_ptr<Ws>> ws;
    std::vector<std::string> got(static_cast<std::size_t>(n));
    std::vector<double> ms(static_cast<std::size_t>(n), -1);
    std::atomic<int> opened{0}, finished{0};
    // Every client exists before the first coroutine starts: the loop's thread indexes ws, and a
    // later push_back could move its storage meanwhile.
    for (int i = 0; i < n; ++i)
        ws.push_back(std::make_unique<Ws>(loop.ioc.get_executor(), svc.endpoint()));
    for (int i = 0; i < n; ++i)
        spawn(loop.ioc, [&, i]() -> awaitable<void> {
            auto k = static_cast<std::size_t>(i);
            const std::string err = co_await ws[k]->open();
            got[k] = err.empty() ? "pending" : err;
            // A failed open is finished already: no message is sent on it, and without this the
            // last wait would run its full 60 s.
            if (!err.empty()) ++finished;
            ++opened;
        });
    const auto t0 = Clock::now();
    while (opened < n && msSince(t0) < 10000) std::this_thread::sleep_for(5ms);
    RssPeak peak(svc.pid);
    const auto sentAt = Clock::now();
    loop.run([&] {
        for (int i = 0; i < n; ++i) {
            auto k = static_cast<std::size_t>(i);
            if (got[k] != "pending") continue;
            spawn(loop.ioc, [&, k]() -> awaitable<void> {
                // The write has a coroutine of its own so that reading starts alongside it: the
                // service may answer or close before it has taken all 16 MiB. Its error is
                // dropped, as the read tells how the exchange ended.
                spawn(loop.ioc, [&, k]() -> awaitable<void> {
                    const std::array<asio::const_buffer, 2> bufs{asio::buffer(m.head),
                                                                 asio::buffer(m.payload)};
                    co_await asio::async_write(ws[k]->sock, bufs, tok);
                });
                Frame f;
                error_code ec = co_await ws[k]->next(f);
                got[k] = outcome(ec, f);
                ms[k] = msSince(sentAt);
                ++finished;
            });
        }
    });
    while (finished < n && msSince(sentAt) < 60000) std::this_thread::sleep_for(5ms);
    r.add(name + "_peak_rss_kib", peak.stop());
    // The kernel's mark covers the process's life so far, so "thirty" includes what "one" reached;
    // the sampled peak above belongs to this step alone.
    r.add(name + "_hwm_kib", test::peakRssKiB(svc.pid));
    // got and ms are plain vectors written on the loop's thread, so they are read there too.
    loop.run([&] {
        std::map<std::string, int> t;
        double slowest = 0;
        for (int i = 0; i < n; ++i) {
            ++t[got[static_cast<std::size_t>(i)]];
            slowest = std::max(slowest, ms[static_cast<std::size_t>(i)]);
        }
        r.add(name + "_got", tally(t));
        // Adding 0.5 before the cut rounds to the nearest: 12.6 becomes 13.1, then 13. Connections
        // without an answer keep -1 and never raise the 0 it starts from.
        r.add(name + "_slowest_ms", static_cast<long>(slowest + 0.5));
        for (auto& w : ws) w->close();
    });
    loop.stop();
    std::this_thread::sleep_for(500ms);
    r.add(name + "_rss_after_kib", test::rssKiB(svc.pid));
    say(name + " done");
}

}  // namespace

void zeros(const Args& args, Report& r) {
    const Service& svc = args.service;
    const BigMessage m = zerosMessage();
    r.add("message_bytes", m.payload.size());
    const long before = snapshot(svc, "before_", r);
    step(svc, m, "one", 1, r);
    step(svc, m, "thirty", 30, r);
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
