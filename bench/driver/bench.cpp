// The benchmark cases: one table that holds what each case measures and the
// targets it is held to, and the runs that measure them.
//
// Loopback latency and throughput on virtual machines drift within a minute,
// so the service and what it is held against are measured side by side: in
// cases 1 and 2 one loadgen process talks to both in turns; in cases 6 and 7
// they run in turns, the order rotating every round, and each figure is the
// median of the rounds. Case 9 keeps its connections open from one phase to
// the next, so that each connection is compared with itself.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "child.h"
#include "driver.h"
#include "figures.h"
#include "pcscd.h"
#include "process.h"
#include "procfs.h"
#include "table.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::driver {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// How much each case does: a full run, and a smoke run (QUICK=1).
struct Settings {
    long requests1;                  // case 1
    long requests2;                  // case 2, a connection
    int rateSeconds;                 // case 3, each connection count
    int startRuns;                   // case 5
    int apdus;                       // cases 6 and 7 (closed loop; fewer at a pace)
    int rounds;                      // cases 1, 2 and 6
    int rounds7;                     // case 7, whose figures drift most between rounds
    int insertions;                  // case 8
    double calmSeconds, hogSeconds;  // case 9: the phase without a hog, each one with
};
constexpr Settings kFull{20000, 20000, 10, 50, 10000, 3, 5, 20, 5, 3};
constexpr Settings kQuick{3000, 2000, 3, 10, 1000, 1, 1, 5, 2, 1};

constexpr int kChunk = 200;  // requests a connection sends in its turn (cases 1, 2)
constexpr int kConnections2 = 64;
constexpr int kRate = 2000;
constexpr int kRateConnections[] = {1, 64, 1024};
constexpr int kIdle = 10000;
constexpr int kWatchers = 100;
// Case 10: the waiting page contexts that must fit the default budget, and
// the pcscd clients the service may hold for all of them.
constexpr int kManyWaits = 1000;
constexpr int kWaitClients = 4;
// Case 9: paced connections, and at most this many processors to put the hog
// on (spread evenly over a larger machine's), to stay within about a minute.
constexpr int kHogConnections = 6;
constexpr long kHogPaceUs = 5000;
constexpr int kHogProcessors = 16;
struct Pace {
    long us;      // 0: closed loop
    int divisor;  // of the APDU count: a paced run takes longer
    const char* label;
};
constexpr Pace kPaces[] = {
    {0, 1, "closed loop"}, {5000, 10, "one every 5 ms"}, {20000, 20, "one every 20 ms"}};

enum class Bound { AtMost, Under, AtLeast };

struct Limit {
    std::string_view label;  // what is held to it, when the case holds several figures
    Bound bound;
    double value;
    std::string_view unit;        // "times" for a ratio
    std::string_view after = {};  // "each"

    bool met(double v) const {
        switch (bound) {
            case Bound::AtMost:
                return v <= value;
            case Bound::Under:
                return v < value;
            case Bound::AtLeast:
                return v >= value;
        }
        return false;
    }
    // As the targets table says it: "at most 1.15 times".
    std::string text() const {
        static constexpr const char* words[] = {"at most", "under", "at least"};
        std::string s = label.empty() ? "" : std::string(label) + " ";
        s += fmt::format("{} {} {}", words[static_cast<int>(bound)], value, unit);
        if (!after.empty()) s += " " + std::string(after);
        return s;
    }
    // As the figures table says it: "<= 1.15", "p50 <= 5 ms".
    std::string brief(bool withLabel = true) const {
        static constexpr const char* ops[] = {"<=", "<", ">="};
        std::string s = label.empty() || !withLabel ? "" : std::string(label) + " ";
        s += fmt::format("{} {}", ops[static_cast<int>(bound)], value);
        if (unit != "times") s += " " + std::string(unit == "µs" ? "us" : unit);
        return s;
    }
};

// What a case needs running: one mock service and the floors beside it
// (cases 1 to 3), or our pcscd with the virtual card and a real-mode
// service (cases 6 to 9).
enum class Needs { Nothing, MockServers, RealReader };

struct Bench;

struct Case {
    std::string_view id;
    std::string_view name;
    // What is measured, for the targets table; {placeholders} are the full
    // run's settings.
    std::string_view figure;
    std::vector<Limit> limits;
    Needs needs;
    void (*run)(const Case& c, Bench& b);

    std::string label() const {
        return id == name ? std::string(id) : fmt::format("{} {}", id, name);
    }
    std::string target() const {
        std::string s;
        for (const auto& l : limits) s += (s.empty() ? "" : ", ") + l.text();
        return s;
    }
};

struct MockServers {
    std::unique_ptr<Child> service, floorAll, go;
    int port = 0, portAll = 0, portGo = 0;
};

struct RealReader {
    std::unique_ptr<test::VirtualCard> card;
    bool cardIn = false;
    std::unique_ptr<Child> service;
    int port = 0;
    std::unique_ptr<Child> floor;  // pcsc_floor, started by case 7
    int floorPort = 0;
    ~RealReader() {
        floor.reset();
        service.reset();
        // The card leaves first, so that the lingering connection is on its
        // side and the card ports are free for the next run.
        if (card) card->remove(false);
        std::this_thread::sleep_for(700ms);
        test::Pcscd::stop();
    }
};

struct Bench {
    Bench(const Paths& paths, const Settings& s) : paths(paths), s(s) {}
    const Paths& paths;
    const Settings& s;
    std::vector<int> clientCpus, serverCpus;  // case 1
    Table table{{"Case", "Figure", "Service", "Floor or reference", "Target"}};
    json::object runs;                    // what every tool printed, by case
    std::map<std::string, bool> targets;  // met, by case
    std::vector<std::string> failures, skipped;
    std::unique_ptr<MockServers> mock;
    std::unique_ptr<RealReader> real;
    std::optional<std::string> noReal;  // why there is no real reader

    std::string arg(long v) const { return std::to_string(v); }
    // Where the chatty tools' standard error goes.
    std::string toolLog() const { return paths.out + "/bench-tools.log"; }

    // Runs a tool of ours to its end: its one JSON object.
    Figures tool(const Case& c, const std::string& name, std::vector<std::string> args,
                 ChildOptions options = {}, std::chrono::seconds timeout = 600s) {
        args.insert(args.begin(), paths.tool(name));
        auto out = runTool(name, args, timeout, std::move(options));
        if (out.size() != 1)
            throw RunError(fmt::format("{} printed {} JSON lines, not one", name, out.size()));
        record(c, out.front());
        return Figures(name, std::move(out.front()));
    }
    void record(const Case& c, json::value v) {
        auto& list = runs[c.id];
        if (!list.is_array()) list = json::array();
        list.get_array().push_back(std::move(v));
    }
    void row(const Case& c, std::string figure, std::string service, std::string reference,
             std::string target) {
        table.add({c.label(), std::move(figure), std::move(service), std::move(reference),
                   std::move(target)});
    }
    // "yes" or "NO", and the case's verdict kept for the summary.
    std::string verdict(const Case& c, bool met) {
        auto [it, fresh] = targets.emplace(std::string(c.id), met);
        if (!fresh) it->second = it->second && met;
        return met ? "yes" : "NO";
    }
};

// --- what the cases run against ----------------------------------------------

std::unique_ptr<Child> startService(const Bench& b, int port, std::vector<std::string> extra,
                                    std::vector<int> cpus = {},
                                    const std::string& log = "/dev/null") {
    std::vector<std::string> argv{b.paths.service, "-port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = std::make_unique<Child>("corvane", argv, ChildOptions::quiet(log, std::move(cpus)));
    if (!test::waitListening(port, 5s))
        throw RunError(fmt::format("the service did not listen on port {}", port));
    return c;
}

std::unique_ptr<Child> startFloor(const Bench& b, int port, int threads, std::vector<int> cpus) {
    auto c = std::make_unique<Child>(
        "echo_floor",
        std::vector<std::string>{b.paths.tool("echo_floor"), std::to_string(port),
                                 std::to_string(threads)},
        ChildOptions::on(std::move(cpus)));
    if (!c->nextObject(5s)) throw RunError(fmt::format("echo_floor did not listen on {}", port));
    return c;
}

// The Go peer (bench/go_echo, gorilla's WebSocket), where scripts/bench could
// build it; nullptr otherwise.
std::unique_ptr<Child> startGo(const Bench& b, int port, std::vector<int> cpus) {
    const std::string path = b.paths.tool("go_echo");
    if (access(path.c_str(), X_OK) != 0) return nullptr;
    auto c =
        std::make_unique<Child>("go_echo", std::vector<std::string>{path, std::to_string(port)},
                                ChildOptions::on(std::move(cpus)));
    if (!c->nextObject(5s)) throw RunError(fmt::format("go_echo did not listen on {}", port));
    return c;
}

// The mock service of cases 2 and 3 runs as it starts by default, on the
// processors the driver gives the servers; the floor of case 2 has a thread
// for each of them, and the Go peer runs there too.
std::unique_ptr<MockServers> startMock(Bench& b) {
    auto m = std::make_unique<MockServers>();
    m->port = test::freePort();
    m->service = startService(b, m->port, {"-mock"}, b.serverCpus);
    m->portAll = test::freePort();
    m->floorAll = startFloor(b, m->portAll,
                             b.serverCpus.empty() ? cores() : static_cast<int>(b.serverCpus.size()),
                             b.serverCpus);
    m->portGo = test::freePort();
    m->go = startGo(b, m->portGo, b.serverCpus);
    return m;
}

// Our pcscd (in the mount namespace the driver runs in), the virtual card in
// its reader 0, and a real-mode service on it.
std::unique_ptr<RealReader> startReal(const Bench& b) {
    if (!test::Pcscd::start()) return nullptr;
    auto r = std::make_unique<RealReader>();
    r->card = std::make_unique<test::VirtualCard>(test::Pcscd::cardPort(0));
    if (!r->card->insert()) throw RunError("our virtual card did not come into reader 0");
    r->cardIn = true;
    r->port = test::freePort();
    // Its log goes to a file, as a workstation's does: the line of each APDU
    // costs its write.
    r->service = startService(b, r->port, {}, {}, b.paths.out + "/bench-service.log");
    return r;
}

// The card of cases 6, 7 and 9 in reader 0 (case 8 takes it out).
void putCardIn(Bench& b) {
    if (b.real->cardIn) return;
    if (!b.real->card->insert()) throw RunError("our virtual card did not come back into reader 0");
    b.real->cardIn = true;
}

// Each run rounds times, in turns, the order rotating every round so that
// each comes first as often as the others (over as many rounds as runs); the
// figures of each run in the order given.
std::vector<std::vector<Figures>> rotate(int rounds,
                                         const std::vector<std::function<Figures()>>& runs) {
    std::vector<std::vector<Figures>> out(runs.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::size_t i = (static_cast<std::size_t>(r) + k) % runs.size();
            out[i].push_back(runs[i]());
        }
    return out;
}

// A figure that is an array of numbers, one a connection.
std::vector<double> numbers(const Figures& f, std::string_view key) {
    std::vector<double> out;
    const boost::json::value& v = f.at(key);
    if (v.is_array())
        for (const auto& e : v.get_array())
            if (e.is_number()) out.push_back(e.to_number<double>());
    if (!v.is_array() || out.size() != v.get_array().size())
        throw RunError(
            fmt::format("figure \"{}\" is not an array of numbers: {}", key, cellText(v)));
    return out;
}

long sumOf(const std::vector<Figures>& runs, std::string_view key) {
    double t = 0;
    for (const auto& r : runs) t += r.number(key);
    return static_cast<long>(t);
}

// --- the cases ------------------------------------------------------------------

// The median of a figure over rounds with its spread: "73.1 (72.0-75.3)".
std::string spreadOf(const std::vector<Figures>& runs, std::string_view key, int digits = 1) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.number(key));
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{} ({}-{})", fixed(median(v), digits), fixed(*lo, digits),
                       fixed(*hi, digits));
}

// One connection to each server, taking turns every kChunk requests; a
// round's figure is the ratio of the two medians. Where the scheduler puts a
// one-connection server's thread decides its round trip (on the client's
// processor or not), so the service, as it starts by default, and the floor
// on one I/O thread both keep to one processor, the same, the client to
// another.
void oneConnection(const Case& c, Bench& b) {
    const std::vector<int> one =
        b.serverCpus.empty() ? std::vector<int>{} : std::vector<int>{b.serverCpus.front()};
    const int port = test::freePort(), floorPort = test::freePort();
    auto svc = startService(b, port, {"-mock"}, one);
    auto floor = startFloor(b, floorPort, 1, one);
    std::vector<Figures> runs;
    std::vector<double> ratios;
    for (int r = 0; r < b.s.rounds; ++r) {
        runs.push_back(b.tool(c, "loadgen",
                              {"--port", b.arg(port), "--versus", b.arg(floorPort), "--requests",
                               b.arg(b.s.requests1), "--chunk", b.arg(kChunk)},
                              ChildOptions::on(b.clientCpus)));
        ratios.push_back(runs.back().number("p50_us") / runs.back().number("vs_p50_us"));
    }
    const Limit& l = c.limits[0];
    const double ratio = std::stod(fixed(median(ratios), 2));
    b.row(c, fmt::format("p50 round trip (us), median (lowest-highest) of {}", b.s.rounds),
          spreadOf(runs, "p50_us"), spreadOf(runs, "vs_p50_us") + " (floor, 1 thread)",
          fmt::format("ratio {:.2f} ({}; rounds {}): {}", ratio, l.brief(), joined(ratios, 3),
                      b.verdict(c, l.met(ratio))));
    b.row(c, fmt::format("p99 round trip (us), median (lowest-highest) of {}", b.s.rounds),
          spreadOf(runs, "p99_us"), spreadOf(runs, "vs_p99_us"), "-");
    b.row(c, "errors", std::to_string(sumOf(runs, "errors")),
          std::to_string(sumOf(runs, "vs_errors")), "-");
}

// Throughput swings by a third within a minute here, so one client process
// runs 64 connections to each server, the two groups taking turns; a round's
// figure is the ratio of the two groups' throughputs over their own turns.
// The service runs as it starts by default; the floor has a thread for each
// of its processors, and the Go peer, where there is one, is held to the
// service the same way.
void manyConnections(const Case& c, Bench& b) {
    auto paired = [&](int versus, std::vector<Figures>& runs, std::vector<double>& ratios) {
        for (int r = 0; r < b.s.rounds; ++r) {
            runs.push_back(b.tool(c, "loadgen",
                                  {"--port", b.arg(b.mock->port), "--versus", b.arg(versus),
                                   "--conns", b.arg(kConnections2), "--requests",
                                   b.arg(b.s.requests2), "--chunk", b.arg(kChunk)}));
            ratios.push_back(runs.back().number("rps") / runs.back().number("vs_rps"));
        }
    };
    std::vector<Figures> runs;
    std::vector<double> ratios;
    paired(b.mock->portAll, runs, ratios);
    const Limit& l = c.limits[0];
    const double ratio = std::stod(fixed(median(ratios), 2));
    const std::size_t floorThreads =
        b.serverCpus.empty() ? static_cast<std::size_t>(cores()) : b.serverCpus.size();
    b.row(c, fmt::format("throughput (req/s), median (lowest-highest) of {}", b.s.rounds),
          spreadOf(runs, "rps", 0),
          fmt::format("{} (floor, {} threads)", spreadOf(runs, "vs_rps", 0), floorThreads),
          fmt::format("ratio {:.2f} ({}; rounds {}): {}", ratio, l.brief(), joined(ratios, 3),
                      b.verdict(c, l.met(ratio))));
    b.row(c, fmt::format("p50 / p99 (us), median of {}", b.s.rounds),
          fmt::format("{:.1f} / {:.1f}", medianOf(runs, "p50_us"), medianOf(runs, "p99_us")),
          fmt::format("{:.1f} / {:.1f}", medianOf(runs, "vs_p50_us"), medianOf(runs, "vs_p99_us")),
          "-");
    b.row(c, "errors", std::to_string(sumOf(runs, "errors")),
          std::to_string(sumOf(runs, "vs_errors")), "-");
    const Limit& lg = c.limits[1];
    if (!b.mock->go) {
        b.row(c, "against Go's gorilla echo",
              "skipped: no go_echo (golang-go and "
              "golang-github-gorilla-websocket-dev not installed)",
              "-", "-");
        return;
    }
    std::vector<Figures> goRuns;
    std::vector<double> goRatios;
    paired(b.mock->portGo, goRuns, goRatios);
    const double goRatio = std::stod(fixed(median(goRatios), 2));
    b.row(c, fmt::format("against Go's gorilla echo: throughput (req/s), median of {}", b.s.rounds),
          spreadOf(goRuns, "rps", 0), spreadOf(goRuns, "vs_rps", 0) + " (Go, gorilla)",
          fmt::format("ratio {:.2f} ({}; rounds {}): {}", goRatio, lg.brief(), joined(goRatios, 3),
                      b.verdict(c, lg.met(goRatio))));
}

void openLoop(const Case& c, Bench& b) {
    std::map<int, double> p99;
    for (int conns : kRateConnections) {
        const Figures f = b.tool(c, "loadgen",
                                 {"--port", b.arg(b.mock->port), "--conns", b.arg(conns), "--rate",
                                  b.arg(kRate), "--seconds", b.arg(b.s.rateSeconds)});
        p99[conns] = f.number("p99_us");
        b.row(c, fmt::format("{} connections: p50 / p99 (us), errors", conns),
              fill("{p50_us:1} / {p99_us:1}, {errors}", f), "-", "-");
    }
    const int most = std::end(kRateConnections)[-1], least = kRateConnections[0];
    const double ratio = std::stod(fixed(p99[most] / p99[least], 2));
    const Limit& l = c.limits[0];
    b.row(c, fmt::format("p99 at {} / p99 at {}", most, least), fixed(ratio, 2), "-",
          fmt::format("{} ({})", b.verdict(c, l.met(ratio)), l.brief()));
}

void idleConnections(const Case& c, Bench& b) {
    const int port = test::freePort();
    auto svc = startService(b, port, {"-mock"});
    std::this_thread::sleep_for(300ms);
    const long before = test::rssKiB(svc->pid());
    Child lg("loadgen", {b.paths.tool("loadgen"), "--port", b.arg(port), "--idle", b.arg(kIdle),
                         "--hold", "4"});
    auto first = lg.nextObject(20s);
    if (!first) throw RunError("loadgen did not admit its idle connections within 20 s");
    b.record(c, *first);
    const Figures f("loadgen", std::move(*first));
    std::this_thread::sleep_for(1s);
    const long after = test::rssKiB(svc->pid());
    lg.readAll(30s);
    if (const auto st = lg.wait(5s); !st || *st != 0) throw RunError("loadgen --idle failed");
    const double per = static_cast<double>(after - before) / kIdle;
    const Limit &admit = c.limits[0], &memory = c.limits[1];
    const bool all = f.number("errors") == 0 && f.number("opened") == kIdle;
    b.row(c, "admitted / errors / seconds", fill("{opened} / {errors} / {admit_s:3}", f), "-",
          fmt::format("{} (all, {})", b.verdict(c, all && admit.met(f.number("admit_s"))),
                      admit.brief()));
    b.row(
        c, "RSS before / after (KiB), per connection (KiB)",
        fmt::format("{} / {}, {:.2f}", before, after, per), "-",
        fmt::format("{} ({})", b.verdict(c, memory.met(std::stod(fixed(per, 2)))), memory.brief()));
}

// A card script of kScriptCommands commands, whose last one is the command
// the mock cases send (answered 61 00, as the mock answers it): each APDU
// goes through the whole table.
constexpr int kScriptCommands = 1000;
std::string cardScript(const Bench& b) {
    std::string rows;
    for (int i = 0; i + 1 < kScriptCommands; ++i)
        rows += fmt::format(R"({{"command": "80 CA {:02X} {:02X} 00", "answer": "{:02X} 90 00"}},)",
                            i >> 8, i & 0xFF, i & 0xFF);
    rows += R"({"command": "00 A4 04 00 00", "answer": "61 00"})";
    const std::string path = b.paths.out + "/bench-cards.json";
    writeFile(path, R"({"readers": [{"name": "Bench Reader", "card": "c"}], "cards": {"c": )"
                    R"({"atr": "3B 02 14 50", "commands": [)" +
                        rows + "]}}}\n");
    return path;
}

// One connection to a service on a card script and one to plain -mock,
// taking turns as in case 1; a round's figure is the ratio of the rates.
void scriptedCard(const Case& c, Bench& b) {
    const int port = test::freePort();
    auto svc = startService(b, port, {"-mock-cards", cardScript(b)}, b.serverCpus);
    std::vector<Figures> runs;
    std::vector<double> ratios;
    for (int r = 0; r < b.s.rounds; ++r) {
        runs.push_back(
            b.tool(c, "loadgen",
                   {"--port", b.arg(port), "--versus", b.arg(b.mock->port), "--requests",
                    b.arg(b.s.requests1), "--chunk", b.arg(kChunk), "--setup", "ConnectToReader",
                    R"(["r"])", "--setup", "ConnectToCard", R"(["r"])"},
                   ChildOptions::on(b.clientCpus)));
        ratios.push_back(runs.back().number("vs_p50_us") / runs.back().number("p50_us"));
    }
    const Limit& l = c.limits[0];
    const double ratio = std::stod(fixed(median(ratios), 2));
    b.row(c, fmt::format("p50 round trip (us), median of {}", b.s.rounds),
          fixed(medianOf(runs, "p50_us"), 1), fixed(medianOf(runs, "vs_p50_us"), 1) + " (-mock)",
          fmt::format("rate ratio {:.2f} ({}; rounds {}): {}", ratio, l.brief(), joined(ratios, 3),
                      b.verdict(c, l.met(ratio))));
    b.row(c, "errors", std::to_string(sumOf(runs, "errors")),
          std::to_string(sumOf(runs, "vs_errors")), "-");
}

// Start-up with a card script of kScriptCommands commands against plain
// -mock, the two taking turns.
void scriptedStartUp(const Case& c, Bench& b) {
    const std::string script = cardScript(b);
    const auto runs = rotate(
        b.s.rounds,
        {
            [&] {
                return b.tool(c, "startup_time",
                              {b.paths.service, b.arg(b.s.startRuns), "-mock-cards", script}, {},
                              300s);
            },
            [&] {
                return b.tool(c, "startup_time", {b.paths.service, b.arg(b.s.startRuns)}, {}, 300s);
            },
        });
    const double scripted = medianOf(runs[0], "median_ms"), plain = medianOf(runs[1], "median_ms");
    const double added = std::stod(fixed(scripted - plain, 2));
    std::vector<double> adds;
    for (std::size_t i = 0; i < runs[0].size() && i < runs[1].size(); ++i)
        adds.push_back(runs[0][i].number("median_ms") - runs[1][i].number("median_ms"));
    const Limit& l = c.limits[0];
    b.row(c, fmt::format("median (ms), median (lowest-highest) of {}", b.s.rounds),
          spreadOf(runs[0], "median_ms", 2), spreadOf(runs[1], "median_ms", 2) + " (-mock)",
          fmt::format("adds {:.2f} ms ({}; rounds {}): {}", added, l.brief(), joined(adds, 2),
                      b.verdict(c, l.met(added))));
}

void startUp(const Case& c, Bench& b) {
    const Figures f = b.tool(c, "startup_time", {b.paths.service, b.arg(b.s.startRuns)}, {}, 300s);
    const Limit& l = c.limits[0];
    b.row(c, "median / max (ms)", fill("{median_ms:2} / {max_ms:2}", f), "-",
          fmt::format("{} ({})", b.verdict(c, l.met(f.number("median_ms"))), l.brief()));
}

// n APDUs to the virtual card through the server on port, the service or
// the floor server (with the processor time of process cpuPid, when given),
// and straight through pcsc-lite.
Figures viaServer(const Case& c, Bench& b, int port, int n, long pace, pid_t cpuPid = 0) {
    std::vector<std::string> args{"--pace-us", b.arg(pace)};
    if (cpuPid > 0) args.insert(args.end(), {"--cpu-pid", b.arg(cpuPid)});
    args.insert(args.end(), {b.arg(port), b.arg(n), "SendRawCmd", R"(["r",0,[0,164,4,0,0]])",
                             "ConnectToReader", R"(["r"])", "ConnectToCard", R"(["r"])"});
    return b.tool(c, "rtt", args, ChildOptions::errorsTo(b.toolLog()));
}
Figures direct(const Case& c, Bench& b, int n, long pace) {
    return b.tool(c, "direct_apdu", {"--pace-us", b.arg(pace), b.arg(n)},
                  ChildOptions::errorsTo(b.toolLog()));
}

void realReader(const Case& c, Bench& b) {
    putCardIn(b);
    const auto runs =
        rotate(b.s.rounds, {[&] { return viaServer(c, b, b.real->port, b.s.apdus, 0); },
                            [&] { return direct(c, b, b.s.apdus, 0); }});
    const std::vector<Figures>&svc = runs[0], &dir = runs[1];
    std::vector<double> adds;
    for (std::size_t i = 0; i < svc.size(); ++i)
        adds.push_back(svc[i].number("p50_us") - dir[i].number("p50_us"));
    const double sv = medianOf(svc, "p50_us"), di = medianOf(dir, "p50_us");
    const double add = std::stod(fixed(sv - di, 1));
    const Limit& l = c.limits[0];
    b.row(c, fmt::format("p50 round trip (us), median of {}", b.s.rounds), fixed(sv, 1),
          fixed(di, 1) + " (direct pcsc-lite)",
          fmt::format("adds {:.1f} us ({}; rounds {}): {}", add, l.brief(false), joined(adds, 1),
                      b.verdict(c, l.met(add))));
    b.row(c, fmt::format("p99 round trip (us), median of {}", b.s.rounds),
          fixed(medianOf(svc, "p99_us"), 1), fixed(medianOf(dir, "p99_us"), 1), "-");
}

// The floor server of case 7, started once.
void startPcscFloor(Bench& b) {
    if (b.real->floor && b.real->floor->running()) return;
    b.real->floorPort = test::freePort();
    b.real->floor =
        std::make_unique<Child>("pcsc_floor",
                                std::vector<std::string>{b.paths.tool("pcsc_floor"),
                                                         b.arg(b.real->floorPort), test::kReader0},
                                ChildOptions::errorsTo(b.toolLog()));
    if (!b.real->floor->nextObject(5s))
        throw RunError(fmt::format("pcsc_floor did not listen on {}", b.real->floorPort));
}

// What a client at a card's pace costs the workstation: utime + stime of the
// service over the run, per APDU, against the floor server measured the same
// way, with pcsc-lite's own client beside them. On these machines the cost of
// a wake-up drifts by a third, hence the rounds, each round's ratio taken
// within it.
void processorTime(const Case& c, Bench& b) {
    putCardIn(b);
    startPcscFloor(b);
    const Limit& l = c.limits[0];
    for (const Pace& p : kPaces) {
        const int n = b.s.apdus / p.divisor;
        const auto runs = rotate(
            b.s.rounds7,
            {[&] { return viaServer(c, b, b.real->port, n, p.us, b.real->service->pid()); },
             [&] { return viaServer(c, b, b.real->floorPort, n, p.us, b.real->floor->pid()); },
             [&] { return direct(c, b, n, p.us); }});
        std::vector<double> own, floor, client, toFloor, toClient;
        for (int r = 0; r < b.s.rounds7; ++r) {
            const auto i = static_cast<std::size_t>(r);
            own.push_back(runs[0][i].number("cpu_per_call_us"));
            floor.push_back(runs[1][i].number("cpu_per_call_us"));
            client.push_back(runs[2][i].number("cpu_per_call_us"));
            toFloor.push_back(own.back() / floor.back());
            toClient.push_back(own.back() / client.back());
        }
        const double ratio = std::stod(fixed(median(toFloor), 2));
        b.row(c, fmt::format("per APDU (us), {}, {} APDUs, median of {}", p.label, n, b.s.rounds7),
              fmt::format("{:.1f} (rounds {})", median(own), joined(own, 1)),
              fmt::format("{:.1f} (floor server; rounds {})", median(floor), joined(floor, 1)),
              fmt::format("ratio {:.2f} ({}; rounds {}): {}", ratio, l.brief(), joined(toFloor, 2),
                          b.verdict(c, l.met(ratio))));
        b.row(
            c, fmt::format("{}: against pcsc-lite's own client", p.label),
            fmt::format("{:.2f} times (rounds {})", median(toClient), joined(toClient, 2)),
            fmt::format("{:.1f} (pcsc-lite client; rounds {})", median(client), joined(client, 1)),
            "-");
    }
}

// The processors the driver may run on, or kHogProcessors spread evenly over
// them.
std::vector<int> hogProcessors() {
    std::vector<int> all;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int p = 0; p < CPU_SETSIZE; ++p)
            if (CPU_ISSET(p, &set)) all.push_back(p);
    if (all.size() <= static_cast<std::size_t>(kHogProcessors)) return all;
    std::vector<int> some;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kHogProcessors); ++i)
        some.push_back(all[i * all.size() / kHogProcessors]);
    return some;
}

// A CPU-bound program on one processor: paced real-mode connections, their
// p99 each without it, then with busy_loop kept to each processor in turn;
// the figure is the worst ratio of a connection's p99 with the hog to its
// own without. The connections stay open throughout.
void busyProcessor(const Case& c, Bench& b) {
    putCardIn(b);
    const std::vector<int> processors = hogProcessors();
    Child streams("paced_streams",
                  {b.paths.tool("paced_streams"), b.arg(b.real->port), b.arg(kHogConnections),
                   b.arg(kHogPaceUs)},
                  ChildOptions::fed(b.toolLog()));
    const std::string errors = " (its standard error: " + b.toolLog() + ")";
    if (auto ready = streams.nextObject(20s); !ready)
        throw RunError("paced_streams did not set its connections up" + errors);
    auto phase = [&](double seconds, const std::string& label) {
        if (!streams.send(fmt::format("{} {}\n", seconds, label)))
            throw RunError("paced_streams is gone" + errors);
        auto o =
            streams.nextObject(std::chrono::milliseconds(static_cast<long>(seconds * 1000)) + 30s);
        if (!o) throw RunError(fmt::format("paced_streams gave no figures for {}", label) + errors);
        b.record(c, *o);
        Figures f("paced_streams", std::move(*o));
        if (f.number("errors") != 0)
            throw RunError(fmt::format("paced_streams, {}: {} errors, the first: {}", label,
                                       cellText(f.at("errors")), cellText(f.at("first_error"))));
        return f;
    };

    // Without a hog before the hogs and again after them: a connection's p99
    // without it is the mean of the two, so that a drift of the machine over
    // the minute is not taken for the hog's doing.
    const Figures calm = phase(b.s.calmSeconds, "without a hog");
    const std::vector<double> calmP50 = numbers(calm, "p50_us");
    std::vector<double> calmP99 = numbers(calm, "p99_us");
    if (calmP99.size() != static_cast<std::size_t>(kHogConnections))
        throw RunError("paced_streams gave figures for another number of connections");
    std::vector<Figures> hogged;
    struct Worst {
        double ratio = 0, with = 0, without = 0;
        int processor = -1;
        std::size_t connection = 0;
    } worst;
    std::string perProcessor;
    for (int p : processors) {
        Child hog("busy_loop", {b.paths.tool("busy_loop")}, ChildOptions::on({p}));
        auto h = hog.nextObject(5s);
        if (!h) throw RunError(fmt::format("busy_loop did not start on processor {}", p));
        b.record(c, *h);
        if (const Figures hf("busy_loop", std::move(*h)); hf.number("processor") != p)
            throw RunError(fmt::format("busy_loop kept to processor {} runs on {}", p,
                                       cellText(hf.at("processor"))));
        // The hog runs for a while before anything is measured, as a
        // CPU-bound program would have.
        std::this_thread::sleep_for(250ms);
        hogged.push_back(phase(b.s.hogSeconds, fmt::format("a hog on processor {}", p)));
        hog.stop();
    }
    const std::vector<double> afterP99 =
        numbers(phase(b.s.calmSeconds, "without a hog, after"), "p99_us");
    // What two calm phases of the same connection differ by: a hog whose
    // ratio stays within it cannot be told from the machine's own drift.
    double calmSpread = 1;
    for (std::size_t i = 0; i < calmP99.size() && i < afterP99.size(); ++i) {
        calmSpread = std::max(
            calmSpread, std::max(calmP99[i], afterP99[i]) / std::min(calmP99[i], afterP99[i]));
        calmP99[i] = (calmP99[i] + afterP99[i]) / 2;
    }
    for (std::size_t k = 0; k < processors.size(); ++k) {
        const std::vector<double> p99 = numbers(hogged[k], "p99_us");
        double here = 0;
        for (std::size_t i = 0; i < p99.size() && i < calmP99.size(); ++i) {
            const double ratio = p99[i] / calmP99[i];
            here = std::max(here, ratio);
            if (ratio > worst.ratio) worst = {ratio, p99[i], calmP99[i], processors[k], i};
        }
        perProcessor +=
            fmt::format("{}{}:{:.2f}", perProcessor.empty() ? "" : " ", processors[k], here);
    }
    streams.closeInput();
    if (const auto st = streams.wait(10s); !st || *st != 0)
        throw RunError("paced_streams did not end cleanly" + errors);

    const auto [p50lo, p50hi] = std::minmax_element(calmP50.begin(), calmP50.end());
    const auto [p99lo, p99hi] = std::minmax_element(calmP99.begin(), calmP99.end());
    b.row(c,
          fmt::format("without a hog, {} s before and after: p50 / p99 (us, the p99 the mean of "
                      "the two), lowest-highest of {} connections, one APDU every {} ms each",
                      b.s.calmSeconds, kHogConnections, kHogPaceUs / 1000),
          fmt::format("{:.1f}-{:.1f} / {:.1f}-{:.1f}", *p50lo, *p50hi, *p99lo, *p99hi), "-", "-");
    b.row(c,
          fmt::format("a hog on each of {} processors in turn, {} s each: worst p99 ratio there",
                      processors.size(), b.s.hogSeconds),
          perProcessor, "-", "-");
    b.row(c, "the two calm phases: the worst p99 ratio between them, same connection",
          fixed(calmSpread, 2), "-", "-");
    const Limit& l = c.limits[0];
    const double ratio = std::stod(fixed(worst.ratio, 2));
    const double spread = std::stod(fixed(calmSpread, 2));
    b.row(c, "worst p99 with a hog / without, same connection",
          fmt::format("{:.2f} (hog on processor {}, connection {}: {:.1f} / {:.1f} us)", ratio,
                      worst.processor, worst.connection, worst.with, worst.without),
          "-",
          fmt::format("ratio {:.2f} ({}, or within the calm phases' {:.2f}): {}", ratio, l.brief(),
                      spread, b.verdict(c, l.met(ratio) || ratio <= spread)));
}

void cardEvents(const Case& c, Bench& b) {
    // The card of cases 6 and 7 steps aside (case 9 puts it back): watch
    // puts one in and takes it out itself.
    b.real->card->remove(false);
    b.real->cardIn = false;
    std::this_thread::sleep_for(700ms);
    const Figures f = b.tool(c, "watch",
                             {b.arg(b.real->port), b.arg(test::Pcscd::cardPort(0)),
                              b.arg(kWatchers), b.arg(b.s.insertions)},
                             ChildOptions::errorsTo(b.toolLog()), 300s);
    const Limit &p50 = c.limits[0], &p99 = c.limits[1];
    const bool met = p50.met(f.number("added_p50_ms")) && p99.met(f.number("added_p99_ms"));
    b.row(c,
          fill("added to SCardGetStatusChange (ms), {rounds} insertions x ", f) +
              std::to_string(kWatchers),
          fill("p50 {added_p50_ms:2} / p99 {added_p99_ms:2} / max {added_max_ms:2}", f),
          fill("missing {missing}", f),
          fmt::format("{} ({}, {})", b.verdict(c, met), p50.brief(), p99.brief()));
}

// The page's side of case 10, in Node over our client.
std::string pageScript() {
    return CORVANE_SOURCE_DIR "/bench/js/smartcard.mjs";
}

// Case 10: the browser's smart-card API over the service, on a service of its
// own that may hold a context for each of the page's.
void smartCardApi(const Case& c, Bench& b) {
    const int port = test::freePort();
    auto svc = startService(b, port, {"-pcsc-contexts", "512"});
    putCardIn(b);
    auto out = runTool("node",
                       {"node", pageScript(), "transmit", b.arg(port), test::kReader0,
                        b.arg(b.s.apdus / 2), b.arg(b.s.rounds)},
                       300s, ChildOptions::errorsTo(b.toolLog()));
    if (out.size() != 1) throw RunError("the page's transmit script printed no figures");
    b.record(c, out.front());
    const Figures t("smartcard.mjs transmit", std::move(out.front()));
    const Limit &ratio = c.limits[0], &p50 = c.limits[1], &p99 = c.limits[2];
    const double r = std::stod(fixed(t.number("ratio"), 2));
    b.row(c, fill("`transmit` / `SendRawCmd`, p50 round trip (us), median of {rounds}", t),
          fill("{transmit_p50_us:1}", t),
          fill("{raw_p50_us:1} (`SendRawCmd`); {scard_p50_us:1} (`SCardTransmit`)", t),
          fmt::format("ratio {:.2f} ({}): {}", r, ratio.brief(), b.verdict(c, ratio.met(r))));

    b.real->card->remove(false);
    b.real->cardIn = false;
    std::this_thread::sleep_for(700ms);
    svc.reset();
    // The waits on a service at its defaults (a budget of 64 PC/SC contexts),
    // each page context on a connection of its own, as separate pages' are:
    // what they hold while they wait, and a thousand of them.
    const int atDefaults = test::freePort();
    auto plain = startService(b, atDefaults, {});
    for (const int contexts : {kWatchers, kManyWaits}) {
        const Figures w = b.tool(c, "scard_waits",
                                 {b.arg(atDefaults), b.arg(test::Pcscd::cardPort(0)),
                                  b.arg(contexts), b.arg(b.s.insertions), pageScript(), "1",
                                  b.arg(plain->pid()), b.arg(test::Pcscd::pid())},
                                 ChildOptions::errorsTo(b.toolLog()), 300s);
        const bool gauged = contexts == kWatchers;
        const bool met =
            w.number("missing") == 0 &&
            (!gauged || (p50.met(w.number("added_p50_ms")) && p99.met(w.number("added_p99_ms"))));
        b.row(c,
              fill("`getStatusChange` settled after SCardGetStatusChange (ms), {rounds} "
                   "insertions x ",
                   w) +
                  std::to_string(contexts) + " contexts on as many connections, at the defaults",
              fill("p50 {added_p50_ms:2} / p99 {added_p99_ms:2} / max {added_max_ms:2}; rounds' "
                   "p50 {round_p50_min_ms:2}-{round_p50_max_ms:2}, p99 "
                   "{round_p99_min_ms:2}-{round_p99_max_ms:2}",
                   w),
              fill("missing {missing}", w),
              gauged ? fmt::format("{} ({}, {})", b.verdict(c, met), p50.brief(), p99.brief())
                     : fmt::format("{} (none missing)", b.verdict(c, met)));
        const double clients = w.number("pcscd_clients_added");
        b.row(c,
              fmt::format("held while {} contexts wait: pcscd clients, service threads, service "
                          "memory a context (KiB)",
                          contexts),
              fill("{pcscd_clients_added} / {service_threads_added} / "
                   "{service_kib_per_context:1}",
                   w),
              "-",
              fmt::format("{} (pcscd clients <= {})", b.verdict(c, clients <= kWaitClients),
                          kWaitClients));
    }
}

void codec(const Case& c, Bench& b) {
    Child cb("codec_bench",
             {b.paths.tool("codec_bench"), "--benchmark_min_time=0.2", "--benchmark_format=json"},
             ChildOptions::errorsTo("/dev/null"));
    const std::string out = cb.readAll(300s);
    if (const auto st = cb.wait(10s); !st || *st != 0) throw RunError("codec_bench failed");
    // Google Benchmark's own report: one JSON document, its runs under "benchmarks".
    json::error_code ec;
    json::value doc = json::parse(out, ec);
    const json::value* found =
        ec || !doc.is_object() ? nullptr : doc.get_object().if_contains("benchmarks");
    const json::array* list = found ? found->if_array() : nullptr;
    if (!list) throw RunError("codec_bench printed no list of benchmarks");
    int rows = 0;
    for (const auto& v : *list) {
        const Figures f("codec_bench", v.as_object());
        const std::string name = cellText(f.at("name"));
        if (name.rfind("Decode", 0) != 0 && name.rfind("Encode", 0) != 0) continue;
        b.row(c, fmt::format("{} ({})", name, cellText(f.at("time_unit"))),
              fixed(f.number("cpu_time"), 0), "-", "-");
        ++rows;
    }
    if (rows == 0) throw RunError("codec_bench ran no Decode or Encode benchmark");
    b.record(c, std::move(doc.at("benchmarks")));
}

// Every case, in the order they run, with its targets.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"1",
         "one connection",
         "one connection, {requests1} mock `SendRawCmd`, the service as it starts and the floor on "
         "one I/O thread kept to one processor, the same: median round trip against the floor",
         {{"", Bound::AtMost, 1.15, "times"}},
         Needs::MockServers,
         oneConnection},
        {"1s",
         "scripted card",
         "one connection, {requests1} `SendRawCmd` to a card script's card of {scriptCommands} "
         "commands (the last one matching): its rate against plain `-mock`'s",
         {{"", Bound::AtLeast, 0.9, "times"}},
         Needs::MockServers,
         scriptedCard},
        {"2",
         "64 connections",
         "64 connections to the service as it starts: throughput against the floor on a thread "
         "for each processor, and against Go's gorilla echo",
         {{"", Bound::AtLeast, 0.8, "times"}, {"against Go", Bound::AtLeast, 1.5, "times"}},
         Needs::MockServers,
         manyConnections},
        {"3",
         "open loop 2000/s",
         "open loop, 2,000 requests a second in all over 1, 64 and 1,024 connections: p99 at "
         "1,024 against p99 at 1",
         {{"", Bound::AtMost, 3, "times"}},
         Needs::MockServers,
         openLoop},
        {"4",
         "idle connections",
         "{idle} idle WebSocket connections opened at once: all admitted, time, resident memory "
         "per connection",
         {{"", Bound::Under, 5, "s"}, {"", Bound::AtMost, 8, "KiB"}},
         Needs::Nothing,
         idleConnections},
        {"5",
         "start-up",
         "start to the first `/health` answer, median of {startRuns}",
         {{"", Bound::Under, 10, "ms"}},
         Needs::Nothing,
         startUp},
        {"5s",
         "start-up, card script",
         "start-up with a card script of {scriptCommands} commands: what it adds to plain "
         "`-mock`'s (medians of {startRuns})",
         {{"adds", Bound::AtMost, 5, "ms"}},
         Needs::Nothing,
         scriptedStartUp},
        {"6",
         "real reader",
         "real mode: `SendRawCmd` to the virtual card through the service, against pcsc-lite "
         "straight (median)",
         {{"adds", Bound::AtMost, 150, "µs"}},
         Needs::RealReader,
         realReader},
        {"7",
         "processor time",
         "real mode, one client: the service's processor time (utime + stime of all its threads) "
         "per APDU, closed loop and one APDU every 5 ms and every 20 ms, against the floor server "
         "(`pcsc_floor`) measured the same way; pcsc-lite's own client beside them",
         {{"", Bound::AtMost, 1.2, "times", "each"}},
         Needs::RealReader,
         processorTime},
        {"8",
         "card events",
         "a card inserted with {watchers} connections watching: delay of each `CardInserted` "
         "notification over what `SCardGetStatusChange` sees",
         {{"p50", Bound::AtMost, 5, "ms"}, {"p99", Bound::AtMost, 20, "ms"}},
         Needs::RealReader,
         cardEvents},
        {"9",
         "busy processor",
         "real mode, {hogConnections} connections each sending one APDU every {hogPace} ms: a "
         "connection's p99 with a CPU-bound program kept to one processor, each processor in "
         "turn, against its own p99 without it, before and after (the worst), or within what the "
         "two calm phases differ by",
         {{"", Bound::AtMost, 1.5, "times"}},
         Needs::RealReader,
         busyProcessor},
        {"10",
         "smart-card API",
         "real mode, the browser's smart-card API in Node over our client: `transmit` against "
         "`SendRawCmd` on the same card (p50 round trip); {watchers} contexts in "
         "`getStatusChange` on one reader: from a card's insertion to each promise settling, over "
         "what `SCardGetStatusChange` sees",
         {{"transmit", Bound::AtMost, 1.1, "times"},
          {"p50", Bound::AtMost, 5, "ms"},
          {"p99", Bound::AtMost, 20, "ms"}},
         Needs::RealReader,
         smartCardApi},
        {"codec", "codec", "", {}, Needs::Nothing, codec},
    };
    return kCases;
}

// 20000 as 20,000.
std::string grouped(long n) {
    std::string s = std::to_string(n);
    for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3)
        s.insert(static_cast<std::size_t>(at), ",");
    return s;
}

// The targets table of the document's Method section.
// The machine's one-minute load average now (/proc/loadavg), -1 if unknown.
double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return in ? one : -1;
}

// The processors the driver runs on, as taskset writes them: "8-14".
std::string processorList() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int p = 0; p < CPU_SETSIZE; ++p) {
        if (!CPU_ISSET(p, &set) || (p > 0 && CPU_ISSET(p - 1, &set))) continue;
        int q = p;
        while (q + 1 < CPU_SETSIZE && CPU_ISSET(q + 1, &set)) ++q;
        out += (out.empty() ? "" : ",") + (q == p ? std::to_string(p) : fmt::format("{}-{}", p, q));
    }
    return out;
}

std::string targetsTable() {
    const Figures settings("the full run's settings", {{"requests1", grouped(kFull.requests1)},
                                                       {"idle", grouped(kIdle)},
                                                       {"startRuns", kFull.startRuns},
                                                       {"scriptCommands", grouped(kScriptCommands)},
                                                       {"watchers", kWatchers},
                                                       {"hogConnections", kHogConnections},
                                                       {"hogPace", kHogPaceUs / 1000}});
    Table t{{"Case", "Figure", "Target"}};
    for (const auto& c : cases())
        if (!c.limits.empty()) t.add({std::string(c.id), fill(c.figure, settings), c.target()});
    return t.markdown();
}

std::string summary(const Bench& b) {
    if (!b.failures.empty()) {
        std::string list;
        for (const auto& f : b.failures) list += " " + f;
        return "No verdict: cases failed:" + list + ".";
    }
    std::vector<std::string> missed;
    for (const auto& c : cases())
        if (auto it = b.targets.find(std::string(c.id)); it != b.targets.end() && !it->second)
            missed.push_back(std::string(c.id));
    if (missed.empty()) return "Every target is met.";
    if (missed.size() == 1) return fmt::format("Every target is met except case {}'s.", missed[0]);
    std::string list;
    for (std::size_t i = 0; i < missed.size(); ++i)
        list += (i == 0 ? "" : i + 1 == missed.size() ? " and " : ", ") + missed[i];
    return fmt::format("Every target is met except those of cases {}.", list);
}

}  // namespace

int runBench(const Paths& paths, const Options& options) {
    std::set<std::string> known;
    for (const auto& c : cases()) known.insert(std::string(c.id));
    for (const auto& o : options.only)
        if (!known.count(o)) {
            std::string ids;
            for (const auto& c : cases()) ids += " " + std::string(c.id);
            std::fprintf(stderr, "unknown case %s (one of:%s)\n", o.c_str(), ids.c_str());
            return 2;
        }
    if (options.writeDoc && (options.quick || !options.only.empty())) {
        std::fprintf(stderr, "--write-doc takes a full run of every case\n");
        return 2;
    }
    Bench b(paths, options.quick ? kQuick : kFull);
    std::remove(b.toolLog().c_str());
    // A one-client round trip takes ~30 us when the scheduler puts client
    // and server on one processor and ~120 us when not, so in case 1 which
    // of the two the service and the floor each got would decide their
    // ratio: there the client runs on one processor and the servers on the
    // others.
    cpu_set_t set;
    if (cores() >= 4 && sched_getaffinity(0, sizeof set, &set) == 0)
        for (int p = 0; p < CPU_SETSIZE; ++p)
            if (CPU_ISSET(p, &set))
                (b.clientCpus.empty() ? b.clientCpus : b.serverCpus).push_back(p);

    // The load of the machine as each case starts, and once more at the end.
    std::vector<double> loads;
    json::object loadOf;
    for (const auto& c : cases()) {
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), c.id) == options.only.end())
            continue;
        loads.push_back(loadAverage());
        loadOf[c.id] = loads.back();
        // What the case does not need goes first: it measures on a quiet machine.
        if (c.needs != Needs::MockServers) b.mock.reset();
        if (c.needs != Needs::RealReader) b.real.reset();
        say("case " + c.label());
        const auto started = std::chrono::steady_clock::now();
        try {
            if (c.needs == Needs::MockServers && !b.mock) b.mock = startMock(b);
            if (c.needs == Needs::RealReader && !b.real && !b.noReal) {
                b.real = startReal(b);
                if (!b.real) b.noReal = "no pcscd of our own: " + test::Pcscd::why();
            }
            if (c.needs == Needs::RealReader && b.noReal) {
                b.row(c, "-", "skipped: " + *b.noReal, "-", "-");
                b.skipped.push_back(std::string(c.id));
                continue;
            }
            c.run(c, b);
        } catch (const std::exception& e) {
            say(fmt::format("case {} failed: {}", c.label(), e.what()));
            b.row(c, "-", std::string("FAILED: ") + e.what(), "-", "-");
            b.failures.push_back(std::string(c.id));
            if (c.needs == Needs::RealReader && !b.real) b.noReal = e.what();
        }
        say(fmt::format(
            "case {} took {:.0f} s", c.label(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    }
    b.mock.reset();
    b.real.reset();
    loads.push_back(loadAverage());
    const auto [loadLo, loadHi] = std::minmax_element(loads.begin(), loads.end());
    const std::string where =
        fmt::format("processors {} (one-minute load average {:.1f}-{:.1f} over the run)",
                    processorList(), *loadLo, *loadHi);

    const std::string date = today();
    json::object out{{"date", date},          {"machine", machine()},   {"where", where},
                     {"load", loadOf},        {"quick", options.quick}, {"table", b.table.json()},
                     {"summary", summary(b)}, {"runs", b.runs}};
    json::array failed, skipped;
    for (const auto& f : b.failures) failed.emplace_back(f);
    for (const auto& s : b.skipped) skipped.emplace_back(s);
    out["failed"] = std::move(failed);
    out["skipped"] = std::move(skipped);
    writeFile(paths.out + "/bench.json", json::serialize(out) + "\n");

    std::printf("\nCorvane benchmark on %s (%s), %s%s\n", machine().c_str(), date.c_str(),
                where.c_str(), options.quick ? ", quick run" : "");
    if (!b.clientCpus.empty() && b.runs.contains("1"))
        std::printf("case 1: client on processor %d, service and floor on processor %d\n",
                    b.clientCpus[0], b.serverCpus.front());
    std::printf("%s%s\n(JSON: %s/bench.json)\n", b.table.text().c_str(), summary(b).c_str(),
                paths.out.c_str());
    std::fflush(stdout);

    if (!b.failures.empty()) {
        std::string ids;
        for (const auto& f : b.failures) ids += " " + f;
        std::fprintf(stderr, "failed cases:%s\n", ids.c_str());
        return 1;
    }
    if (options.writeDoc) {
        if (!b.skipped.empty()) {
            std::fprintf(stderr, "not written to %s: cases skipped\n", paths.doc.c_str());
            return 1;
        }
        std::string doc = readFile(paths.doc);
        replaceBlock(doc, "targets", targetsTable());
        replaceBlock(doc, "figures",
                     fmt::format("Run of `scripts/bench` on {}, {}, {}:\n\n{}\n{}\n", machine(),
                                 date, where, b.table.markdown(), summary(b)));
        writeFile(paths.doc, doc);
        say("figures written to " + paths.doc);
    }
    return 0;
}

}  // namespace corvane::driver
