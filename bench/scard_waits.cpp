// From a card's insertion to the settling of each of many `getStatusChange`
// promises of the browser's smart-card API, offered by our client over the
// service, against what a program calling SCardGetStatusChange directly sees
// of the same insertion. The page's side runs in Node (bench/js/smartcard.mjs
// waits): each round it arms every context's call and says so, we put our
// virtual card into reader 0, it arms them again for the removal, we take the
// card out. At the end it prints when each promise settled (the monotonic
// clock, as ours).
// Usage: scard_waits SERVICE_PORT CARD_PORT CONTEXTS ROUNDS SCRIPT
// Prints one JSON object on standard output: the delays over all contexts and
// rounds, and how many promises did not settle.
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
    if (argc != 6) {
        std::fprintf(stderr, "usage: scard_waits SERVICE_PORT CARD_PORT CONTEXTS ROUNDS SCRIPT\n");
        return 2;
    }
    const int cardPort = std::atoi(argv[2]);
    const int contexts = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);

    corvane::bench::DirectWatch reference;
    if (!reference.start()) return std::fprintf(stderr, "no PC/SC context\n"), 1;

    const std::string command = std::string("node ") + argv[5] + " waits " + argv[1] + " " +
                                std::to_string(contexts) + " " + std::to_string(rounds);
    FILE* page = popen(command.c_str(), "r");
    if (!page) return std::perror("popen"), 1;
    corvane::test::VirtualCard card(cardPort);
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        ok = armed(page, "insert");
        // Every call has reached its context's thread by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

    std::vector<double> added;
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
            for (const auto& t : times) added.push_back((t.to_number<double>() - base) / 1e6);
        }
    }
    corvane::bench::printDelays(
        {
            {"contexts", contexts},
            {"rounds", direct.size()},
            {"missing", missing},
        },
        std::move(added));
    return 0;
}
