// The SCard methods at random: clients that make random calls on their
// contexts and handles (status changes with and without limits, transactions,
// exclusive handles, cancels, releases) and leave at any moment, with a close
// frame, a FIN or an RST, often with calls in flight, while our cards are put
// in and taken out of both readers. Every answer a client waits for must
// come; afterwards the service's threads and descriptors and pcscd's threads
// are taken until they are back where they were, and new clients are granted
// contexts until the budget is full. CORVANE_SOAK_SECONDS sets the length
// (60 s by default); --count the clients (40).
#include "scard_mix.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "json_line.h"
#include "procfs.h"
#include "scenarios.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::hostile {

void scardMix(const Args& args, Report& r) {
    const Service& svc = args.service;
    const char* env = std::getenv("CORVANE_SOAK_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    test::VirtualCard card0(args.cardPort), card1(args.cardPort + 1);
    // The first client starts what the service keeps for all of them.
    test::WsClient::connect(svc.port)->result("ListReaders", "[]");
    std::this_thread::sleep_for(500ms);
    auto held = [&] {
        return std::array<long, 3>{test::threadCount(svc.pid), fdCount(svc.pid),
                                   test::threadCount(args.pcscdPid)};
    };
    const auto base = held();
    r.add("base_threads", base[0]);
    r.add("base_fds", base[1]);
    r.add("base_pcscd_threads", base[2]);

    test::MixOptions o;
    o.port = svc.port;
    o.clients = args.count;
    o.length = std::chrono::seconds(seconds);
    o.seed = static_cast<uint64_t>(std::time(nullptr));
    o.cards[0] = &card0;
    o.cards[1] = &card1;
    test::MixTally t;
    say("random SCard calls from " + std::to_string(o.clients) + " clients for " +
        std::to_string(seconds) + " s");
    const auto t0 = Clock::now();
    test::runScardMix(o, t);
    const double s = msSince(t0) / 1000;
    r.add("seconds", bench::rounded(s, 1));
    r.add("seed", static_cast<int64_t>(o.seed));
    r.add("sessions", t.sessions.load());
    r.add("left_close_fin_rst", std::to_string(t.closes.load()) + " / " +
                                    std::to_string(t.fins.load()) + " / " +
                                    std::to_string(t.resets.load()));
    r.add("requests", t.requests.load());
    r.add("requests_per_s", bench::rounded(t.requests.load() / s, 0));
    r.add("answers", t.answers.load());
    r.add("ok_answers", t.okAnswers.load());
    r.add("card_changes", t.cardChanges.load());
    r.add("lost", t.lost.load());
    r.add("malformed", t.malformed.load());
    r.add("connect_failed", t.connectFailed.load());
    r.add("first_problem", t.firstProblem.empty() ? "none" : t.firstProblem);
    r.add("service_alive_after_mix", alive(svc.pid) ? "yes" : "no");

    const auto left = Clock::now();
    auto now = held();
    while (now != base && msSince(left) < 5000) {
        std::this_thread::sleep_for(20ms);
        now = held();
    }
    if (now == base)
        r.add("back_ms", bench::rounded(msSince(left), 0));
    else
        r.add("back_ms", "not in 5 s");
    r.add("end_threads", now[0]);
    r.add("end_fds", now[1]);
    r.add("end_pcscd_threads", now[2]);
    r.add("granted_after", test::grantedContexts(svc.port));
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
