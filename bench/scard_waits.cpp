// From a card's insertion to the settling of each of many `getStatusChange`
// promises of the browser's smart-card API, offered by our client over the
// service, against what a program calling SCardGetStatusChange directly sees
// of the same insertion. The page's side runs in Node (bench/js/smartcard.mjs
// waits): each round it arms every context's call and says so, we put our
// virtual card into reader 0, it arms them again for the removal, we take the
// card out. At the end it prints when each promise settled (the monotonic
// clock, as ours).
// Usage: scard_waits SERVICE_PORT CARD_PORT CONTEXTS ROUNDS SCRIPT
//                    [PER_CONNECTION SERVICE_PID PCSCD_PID]
// Prints one JSON object on standard output: the delays over all contexts and
// rounds, the spread of each round's p50 and p99 over the rounds, and how
// many promises did not settle; given the pids, what the waits hold while
// they wait, over what was held before the page's script began: the
// service's threads and resident memory, and pcscd's threads (one for each
// client it serves).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "direct_watch.h"
#include "json_line.h"
#include "pcsc/pcsc.h"
#include "procfs.h"
#include "stats.h"
#include "vcard.h"

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using corvane::bench::percentile;
using corvane::bench::rounded;

namespace {

// The next line the script prints, or "" once it has ended.
std::string nextLine(FILE* from) {
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, from)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') break;
    }
    return line;
}

// Waits for the script's {"armed":what}; false when it ended first.
bool armed(FILE* from, const char* what) {
    for (;;) {
        const std::string line = nextLine(from);
        if (line.empty()) return false;
        if (line.find(std::string("\"armed\":\"") + what + "\"") != std::string::npos) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 9) {
        std::fprintf(stderr,
                     "usage: scard_waits SERVICE_PORT CARD_PORT CONTEXTS ROUNDS SCRIPT "
                     "[PER_CONNECTION SERVICE_PID PCSCD_PID]\n");
        return 2;
    }
    const int cardPort = std::atoi(argv[2]);
    const int contexts = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    const bool watched = argc == 9;
    const pid_t servicePid = watched ? std::atoi(argv[7]) : 0;
    const pid_t pcscdPid = watched ? std::atoi(argv[8]) : 0;

    corvane::bench::DirectWatch reference;
    if (!reference.start()) return std::fprintf(stderr, "no PC/SC context\n"), 1;

    struct Held {
        long rssKiB = 0;
        int threads = 0, pcscdThreads = 0;
    };
    auto held = [&] {
        return Held{corvane::test::rssKiB(servicePid), corvane::test::threadCount(servicePid),
                    corvane::test::threadCount(pcscdPid)};
    };
    Held before, waiting;
    if (watched) before = held();

    std::string command = std::string("node ") + argv[5] + " waits " + argv[1] + " " +
                          std::to_string(contexts) + " " + std::to_string(rounds);
    if (watched) command += std::string(" ") + argv[6];
    FILE* page = popen(command.c_str(), "r");
    if (!page) return std::perror("popen"), 1;
    corvane::test::VirtualCard card(cardPort);
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        ok = armed(page, "insert");
        // Every call has reached the service by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (watched && r == 0) waiting = held();
        if (ok && !card.insert()) return std::fprintf(stderr, "no card inserted\n"), 1;
        ok = ok && armed(page, "remove");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        card.remove();
    }
    bj::value settled;
    for (std::string line; ok && !(line = nextLine(page)).empty();) {
        bj::error_code ec;
        bj::value v = bj::parse(line, ec);
        if (!ec && v.is_object() && v.as_object().contains("settled_ns")) {
            settled = v.as_object().at("settled_ns");
            break;
        }
    }
    const int status = pclose(page);
    const auto direct = reference.stop();
    if (!ok || !settled.is_array() || status != 0)
        return std::fprintf(stderr, "the page's script failed (status %d)\n", status), 1;

    std::vector<double> added, roundP50, roundP99;
    std::size_t missing = 0;
    {
        const auto& perRound = settled.as_array();
        for (std::size_t r = 0; r < perRound.size(); ++r) {
            const auto& times = perRound[r].as_array();
            missing += static_cast<std::size_t>(contexts) - times.size();
            if (r >= direct.size()) {
                missing += times.size();
                continue;
            }
            const double base =
                std::chrono::duration<double, std::nano>(direct[r].time_since_epoch()).count();
            std::vector<double> round;
            for (const auto& t : times) round.push_back((t.to_number<double>() - base) / 1e6);
            added.insert(added.end(), round.begin(), round.end());
            std::sort(round.begin(), round.end());
            if (round.empty()) continue;
            roundP50.push_back(percentile(round, 0.5));
            roundP99.push_back(percentile(round, 0.99));
        }
    }
    std::sort(roundP50.begin(), roundP50.end());
    std::sort(roundP99.begin(), roundP99.end());
    bj::object o{
        {"contexts", contexts},
        {"rounds", direct.size()},
        {"missing", missing},
    };
    if (!roundP50.empty()) {
        o["round_p50_min_ms"] = rounded(roundP50.front(), 2);
        o["round_p50_max_ms"] = rounded(roundP50.back(), 2);
        o["round_p99_min_ms"] = rounded(roundP99.front(), 2);
        o["round_p99_max_ms"] = rounded(roundP99.back(), 2);
    }
    if (watched) {
        o["service_threads_added"] = waiting.threads - before.threads;
        o["pcscd_clients_added"] = waiting.pcscdThreads - before.pcscdThreads;
        o["service_kib_per_context"] =
            rounded(static_cast<double>(waiting.rssKiB - before.rssKiB) / contexts, 1);
    }
    corvane::bench::printDelays(std::move(o), std::move(added));
    return 0;
}
