// 10 connections each send 100,000 EncodeFromQueue as fast as they can, while
// an 11th does one round trip every 10 ms.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "json_line.h"
#include "neighbour.h"
#include "scenarios.h"
#include "ws_client.h"

namespace corvane::hostile {

namespace {
// Together a million requests, the number of answers the wait below hopes for.
constexpr int kSenders = 10;
constexpr long kEach = 100000;
}  // namespace

// Measures a neighbour's round trips first in quiet and then under a flood from the senders. Each
// sender has its own loop, connects, makes one request and waits for the reply, and then writes
// its batches while a second coroutine sorts what comes back into counters. This thread sums the
// counters until the answers are in, the senders have all ended or 120 s are over. The ends are
// tallied before our side closes anything.
void jobs(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    Neighbour nb(svc.endpoint(), 10ms);
    std::this_thread::sleep_for(2s);  // its quiet round trips: phase 0
    nb.phase(1);
    // The counters are written on the sender's loop and read here while it runs, hence atomic. end
    // is a plain string: it is written before ended is set and read only once ended is true.
    struct Sender {
        std::unique_ptr<Loop> loop;
        std::unique_ptr<Ws> ws;
        std::atomic<long> sent{0}, answers{0}, tooMany{0}, completed{0}, otherNotes{0};
        std::atomic<bool> ended{false};
        std::string end;
    };
    std::vector<Sender> ss(kSenders);
    RssPeak peak(svc.pid);
    const auto t0 = Clock::now();
    for (auto& s : ss) {
        s.loop = std::make_unique<Loop>();
        s.ws = std::make_unique<Ws>(s.loop->ioc.get_executor(), svc.endpoint());
        spawn(s.loop->ioc, [&s]() -> awaitable<void> {
            std::string err = co_await s.ws->open();
            Frame f;
            error_code ec;
            if (err.empty()) ec = co_await s.ws->send(test::rpc("c", "ConnectToReader", "[\"r\"]"));
            // Takes the first message off before the counting reader starts, so it does not appear
            // among the answers.
            if (err.empty() && !ec) ec = co_await s.ws->next(f);
            if (!err.empty() || ec) {
                s.end = err.empty() ? endName(ec) : err;
                s.ended = true;
                co_return;
            }
            // Reading has to go on beside the writing: with the answers left unread, the buffers
            // in both directions could fill up and stall the flood.
            spawn(s.loop->ioc, [&s]() -> awaitable<void> {
                Frame f;
                for (;;) {
                    error_code ec = co_await s.ws->next(f);
                    if (ec || f.opcode == 0x8) {
                        s.end = ec ? endName(ec) : "close " + std::to_string(f.closeCode());
                        break;
                    }
                    // The order matters: whatever begins with an id is an answer, whatever its
                    // text says; only the rest is searched for the refusal and completion texts.
                    if (f.payload.rfind("{\"id\":", 0) == 0)
                        ++s.answers;
                    else if (f.payload.find("Too many jobs in progress") != std::string::npos)
                        ++s.tooMany;
                    else if (f.payload.find("ProcessCompleted") != std::string::npos)
                        ++s.completed;
                    else
                        ++s.otherNotes;
                }
                s.ended = true;
            });
            // Frames go out 64 to a write: as fast as the socket takes them.
            std::string batch;
            // n moves on in the inner loop only. 100,000 is 1,562 batches of 64 and a last one of
            // 32, with the ids e0 to e99999 on every connection.
            for (long n = 0; n < kEach;) {
                batch.clear();
                for (int k = 0; k < 64 && n < kEach; ++k, ++n)
                    batch += frame(
                        0x1, true,
                        test::rpc("e" + std::to_string(n), "EncodeFromQueue", "[\"T1\",null]"));
                // sent follows only after a successful write, so a batch that broke off is not
                // counted. The reader is the one to set ended.
                if (co_await s.ws->write(batch)) break;
                s.sent = n;
            }
        });
    }
    // Adds up one counter, chosen by member pointer, over all senders. The values are loaded one
    // after another, so during the flood the sum is approximate.
    auto sum = [&](std::atomic<long> Sender::*m) {
        long t = 0;
        for (auto& s : ss) t += (s.*m).load();
        return t;
    };
    auto allEnded = [&] {
        return std::all_of(ss.begin(), ss.end(), [](auto& s) { return s.ended.load(); });
    };
    auto lastReport = Clock::now();
    // If one sender is cut off early, the full number is out of reach, and the wait lasts until
    // the others have ended too or the time is up.
    while (sum(&Sender::answers) < kSenders * kEach && !allEnded() && msSince(t0) < 120000) {
        std::this_thread::sleep_for(10ms);
        if (msSince(lastReport) > 5000) {
            lastReport = Clock::now();
            say(std::to_string(sum(&Sender::answers)) + " answers, " +
                std::to_string(sum(&Sender::tooMany)) + " refusals so far");
        }
    }
    // Taken before the pause below, which would otherwise count as flood time.
    const double floodS = msSince(t0) / 1000;
    nb.phase(2);  // not counted
    // Jobs still running finish within their 2 s.
    std::this_thread::sleep_for(2500ms);
    r.add("senders", kSenders);
    r.add("sent", sum(&Sender::sent));
    r.add("answers", sum(&Sender::answers));
    r.add("flood_s", bench::rounded(floodS, 2));
    r.add("answers_per_s", bench::rounded(static_cast<double>(sum(&Sender::answers)) / floodS, 0));
    r.add("too_many_jobs", sum(&Sender::tooMany));
    r.add("completed", sum(&Sender::completed));
    r.add("other_notifications", sum(&Sender::otherNotes));
    std::map<std::string, int> ends;
    // A sender whose reader is still waiting counts as "open".
    for (auto& s : ss) ++ends[s.ended ? s.end : "open"];
    r.add("sender_ends", tally(ends));
    r.add("peak_rss_kib", peak.stop());
    auto times = nb.stop();
    if (!nb.error().empty()) r.add("neighbour_error", nb.error());
    // Indexed by phase: 0 is the quiet time before the senders, 1 the flood.
    r.latencies("quiet_", times[0]);
    r.latencies("neighbour_", times[1]);
    // Each socket is closed on its own loop, and all are gone before the release is measured.
    for (auto& s : ss) {
        s.loop->run([&s] { s.ws->close(); });
        s.loop->stop();
    }
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
