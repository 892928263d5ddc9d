// The hostile-client scenarios: each runs bench/hostile against a service
// started afresh for it on a free loopback port, its standard error in
// out/hostile-NAME.log, and the table says which of the tool's figures each
// cell shows.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "child.h"
#include "driver.h"
#include "figures.h"
#include "pcscd.h"
#include "process.h"
#include "table.h"
#include "ws_client.h"

namespace corvane::driver {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A row: what it shows, and its value, "{figure}" or "{figure:decimals}"
// standing for the tool's figures.
struct Cell {
    std::string_view figure;
    std::string_view value;
};

struct Scenario {
    std::string_view name;  // as bench/hostile knows it
    std::string_view what;  // for the progress line
    std::chrono::seconds bound;
    bool real;  // real mode on our pcscd (reader 1, without a card), else mock mode
    std::vector<Cell> cells;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> kScenarios = {
        {"header",
         "70,000-byte value, 70,000-byte name, 12,000 subprotocols",
         60s,
         false,
         {
             {"value ({value_bytes} bytes): status line; reply after; end",
              "{value_status}; {value_reply_ms:1} ms; {value_end}"},
             {"value: /health afterwards", "{value_health_after}"},
             {"name ({name_bytes} bytes): status line; reply after; end",
              "{name_status}; {name_reply_ms:1} ms; {name_end}"},
             {"name: /health afterwards", "{name_health_after}"},
             {"protocols ({protocols_bytes} bytes): status line; reply after; end",
              "{protocols_status}; {protocols_reply_ms:1} ms; {protocols_end}"},
             {"protocols: /health afterwards", "{protocols_health_after}"},
             {"RSS before / after (KiB)", "{before_rss_kib} / {after_rss_kib}"},
         }},
        {"contexts",
         "250 clients attach and wait on a reader without a card (real pcscd)",
         120s,
         true,
         {
             {"attach true / false / other",
              "{attach_true} / {attach_false} / {attach_other} (connect failed: {connect_failed})"},
             {"wait open / true / false / other",
              "{wait_open} / {wait_true} / {wait_false} / {wait_other}"},
             {"own context: one APDU to reader 0 meanwhile", "{own_apdu}"},
             {"pcscd threads: before / holding / back after (ms)",
              "{base_pcscd_threads} / {hold_pcscd_threads} / {back_pcscd_threads_ms} (last "
              "{end_pcscd_threads})"},
             {"service fds: before / holding / back after (ms)",
              "{base_fds} / {hold_fds} / {back_fds_ms} (last {end_fds})"},
             {"service threads: before / holding / back after (ms)",
              "{base_threads} / {hold_threads} / {back_threads_ms} (last {end_threads})"},
             {"after the close, every 100 ms: pcscd threads", "{series_pcscd_threads}"},
             {"after the close, every 100 ms: service fds", "{series_fds}"},
             {"after the close, every 100 ms: service threads", "{series_threads}"},
             {"service RSS holding (KiB)", "{hold_rss_kib}"},
         }},
        {"headers-held",
         "3,000 connections trickling a 1 MiB header",
         60s,
         false,
         {
             {"connected / failed (in s)", "{connected} / {connect_failed} ({connect_s:2} s)"},
             {"RSS at 2 s / 12 s (KiB), peak",
              "{at2s_rss_kib} / {at12s_rss_kib}, peak {peak_rss_kib} (before {before_rss_kib})"},
             {"closed by the service at 2 s / 12 s",
              "{at2s_closed} / {at12s_closed} (replied: {at2s_replied} / {at12s_replied})"},
             {"replies", "{replies}"},
             {"service fds at 2 s / 12 s", "{at2s_fds} / {at12s_fds} (before {before_fds})"},
             {"sent by 2 s / 12 s (MiB, all connections)",
              "{at2s_sent_mib:1} / {at12s_sent_mib:1}"},
             {"RSS after release / 1 s later (KiB)", "{after_rss_kib} / {settled_rss_kib}"},
         }},
        {"frames-held",
         "128 connections, 8 MiB of a 16 MiB frame each",
         60s,
         false,
         {
             {"opened / sent all 8 MiB / sent in all (MiB)",
              "{opened} / {sent_all_8mib} / {sent_mib:1} in {send_phase_s:1} s"},
             {"RSS peak / VmHWM / now (KiB)",
              "{peak_rss_kib} / {hwm_kib} / {rss_kib} (before {before_rss_kib})"},
             {"closed / still open, how they ended", "{closed} / {still_open}: {ends}"},
             {"fds back after our close (ms); RSS then (KiB)", "{fds_back_ms}; {after_rss_kib}"},
         }},
        {"zeros",
         "a 16 MiB request of 8 million zeros, then 30 at once",
         150s,
         false,
         {
             {"one: got; peak RSS / VmHWM (KiB); after",
              "{one_got}; {one_peak_rss_kib} / {one_hwm_kib}; {one_rss_after_kib} in "
              "{one_slowest_ms} ms"},
             {"thirty: got; peak RSS / VmHWM (KiB); after",
              "{thirty_got}; {thirty_peak_rss_kib} / {thirty_hwm_kib}; {thirty_rss_after_kib}, "
              "slowest {thirty_slowest_ms} ms"},
         }},
        {"pong-fragments",
         "a first fragment, then pongs every 5 s (up to 90 s)",
         100s,
         false,
         {
             {"closed after (s), close code, end",
              "{closed_after_s:1} s, close frame {close_code} at {close_frame_after_s:1} s, "
              "{end}"},
             {"pongs sent / pings seen", "{pongs_sent} / {pings_seen}"},
         }},
        {"idle-http",
         "20,000 connections that send nothing",
         70s,
         false,
         {
             {"connected / failed (all in s)",
              "{connected} / {connect_failed} ({connect_all_s:2} s)"},
             {"connects over 900 ms (listen queue overflows)",
              "{connects_over_900ms} ({listen_overflows})"},
             {"service fds before / peak (held at peak)",
              "{base_fds} / {peak_fds} ({held_at_peak})"},
             {"closed within 1 s / later / still open",
              "{closed_within_1s} / {closed_later} / {still_open}"},
             {"closed later after (s): min / p50 / max",
              "{closed_later_min_s:2} / {closed_later_p50_s:2} / {closed_later_max_s:2}"},
             {"how they ended; replies", "{ends}; {replied} replied {replies}"},
             {"log lines: all / mean per s / max per s",
              "{log_lines} / {log_lines_per_s_mean:1} / {log_lines_per_s_max}"},
             {"RSS at peak / after release / 1 s later (KiB)",
              "{rss_at_peak_kib} / {after_rss_kib} / {settled_rss_kib} (before "
              "{before_rss_kib})"},
             {"threads at peak", "{threads_at_peak}"},
         }},
        {"jobs",
         "10 x 100,000 EncodeFromQueue, a neighbour every 10 ms",
         150s,
         false,
         {
             {"answers / sent, in s", "{answers} / {sent} in {flood_s:2} s ({answers_per_s}/s)"},
             {"\"Too many jobs in progress\" / completed / other",
              "{too_many_jobs} / {completed} / {other_notifications}"},
             {"service peak RSS (KiB)", "{peak_rss_kib} (before {before_rss_kib})"},
             {"neighbour p50 / p99 / max (us), count",
              "{neighbour_p50_us:1} / {neighbour_p99_us:1} / {neighbour_max_us:1}, "
              "{neighbour_count}"},
             {"neighbour alone (2 s before) p50 / p99 / max (us)",
              "{quiet_p50_us:1} / {quiet_p99_us:1} / {quiet_max_us:1}, {quiet_count}"},
         }},
        {"large-neighbour",
         "16 MiB every 200 ms for 10 s beside round trips",
         60s,
         false,
         {
             {"16 MiB requests sent / answered; end",
              "{large_sent} / {large_answered}; {large_end}"},
             {"one 16 MiB write: p50 / max (ms)",
              "{large_write_p50_ms:1} / {large_write_max_ms:1}"},
             {"neighbour p50 / p99 / max (us), count",
              "{neighbour_p50_us:1} / {neighbour_p99_us:1} / {neighbour_max_us:1}, "
              "{neighbour_count}"},
             {"neighbour alone (2 s before) p50 / p99 / max (us)",
              "{quiet_p50_us:1} / {quiet_p99_us:1} / {quiet_max_us:1}, {quiet_count}"},
             {"service peak RSS (KiB)", "{peak_rss_kib}"},
         }},
        {"log-injection",
         "a card type with a new line, a forged stamp and ESC",
         30s,
         false,
         {
             {"lines beginning 2026/01/01 / ESC in the log",
              "{lines_starting_2026_01_01} / {esc_in_log}"},
             {"the line logged", "`{logged}`"},
         }},
    };
    return kScenarios;
}

struct Hostile {
    explicit Hostile(const Paths& paths) : paths(paths) {}
    const Paths& paths;
    Table table{{"Scenario", "Figure", "Value"}};
    json::object runs;  // what the tool printed, by scenario
    std::vector<std::string> failures, skipped;
};

// Stops our pcscd however the scenario ends.
struct PcscdGuard {
    ~PcscdGuard() { test::Pcscd::stop(); }
};

// Runs one scenario and adds its rows; an error when the tool gave no
// figures, a figure is missing, or the service did not survive.
void run(const Scenario& sc, const std::string& title, Hostile& h) {
    std::optional<PcscdGuard> pcscd;
    std::vector<std::string> serviceArgs{"-mock"}, toolArgs;
    if (sc.real) {
        if (!test::Pcscd::start()) {
            h.table.add({title, "-", "skipped: no pcscd of our own: " + test::Pcscd::why()});
            h.skipped.push_back(std::string(sc.name));
            return;
        }
        pcscd.emplace();
        serviceArgs = {"-reader-index", "1"};
        toolArgs = {"--pcscd-pid", std::to_string(test::Pcscd::pid()), "--card-port",
                    std::to_string(test::Pcscd::cardPort(0))};
    }
    const std::string log = fmt::format("{}/hostile-{}.log", h.paths.out, sc.name);
    unlink(log.c_str());
    const int port = test::freePort();
    std::vector<std::string> argv{h.paths.service, "-port", std::to_string(port)};
    argv.insert(argv.end(), serviceArgs.begin(), serviceArgs.end());
    Child service("corvane", argv, ChildOptions::quiet(log));
    if (!test::waitListening(port, 5s))
        throw RunError(fmt::format("the service did not listen (see {})", log));
    std::this_thread::sleep_for(200ms);

    std::vector<std::string> tool{h.paths.tool("hostile"),
                                  std::string(sc.name),
                                  "--port",
                                  std::to_string(port),
                                  "--pid",
                                  std::to_string(service.pid()),
                                  "--log",
                                  log};
    tool.insert(tool.end(), toolArgs.begin(), toolArgs.end());
    std::string problem;
    std::optional<json::object> figures;
    try {
        auto out = runTool("hostile " + std::string(sc.name), tool, sc.bound);
        if (out.size() != 1)
            throw RunError(fmt::format("hostile printed {} JSON lines, not one", out.size()));
        figures = std::move(out.front());
    } catch (const RunError& e) {
        problem = e.what();
    }
    std::string status;
    if (service.running()) {
        status = "ok";
        service.stop();
    } else {
        status = fmt::format("service exited with status {} during the run (see {})",
                             service.wait(0ms).value_or(-1), log);
        problem += (problem.empty() ? "" : "; ") + status;
    }
    say(fmt::format("{}: {}", sc.name, problem.empty() ? status : problem));
    if (figures) h.runs[sc.name] = *figures;
    if (!figures) throw RunError(problem);

    const Figures f("hostile " + std::string(sc.name), std::move(*figures));
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : sc.cells) rows.push_back({title, fill(c.figure, f), fill(c.value, f)});
    rows.push_back({title, "service",
                    status + fill("; alive {service_alive}, /health after: {health_after}", f)});
    for (auto& r : rows) h.table.add(std::move(r));
    if (!problem.empty()) throw RunError(problem);
}

}  // namespace

int runHostile(const Paths& paths, const Options& options) {
    std::set<std::string> known;
    std::string names;
    for (const auto& s : scenarios()) {
        known.insert(std::string(s.name));
        names += " " + std::string(s.name);
    }
    for (const auto& o : options.only)
        if (!known.count(o)) {
            std::fprintf(stderr, "unknown scenario %s (one of:%s)\n", o.c_str(), names.c_str());
            return 2;
        }
    if (options.writeDoc && !options.only.empty()) {
        std::fprintf(stderr, "--write-doc takes a run of every scenario\n");
        return 2;
    }
    Hostile h(paths);
    int number = 0;
    for (const auto& sc : scenarios()) {
        ++number;
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), sc.name) == options.only.end())
            continue;
        const std::string title = fmt::format("{} {}", number, sc.name);
        say(fmt::format("{}: {}", title, sc.what));
        try {
            run(sc, title, h);
        } catch (const std::exception& e) {
            say(fmt::format("{} failed: {}", title, e.what()));
            h.table.add({title, "-", std::string("FAILED: ") + e.what()});
            h.failures.push_back(std::string(sc.name));
        }
    }

    const std::string date = today();
    json::array failed, skipped;
    for (const auto& f : h.failures) failed.emplace_back(f);
    for (const auto& s : h.skipped) skipped.emplace_back(s);
    const json::object out{{"date", date},
                           {"machine", machine()},
                           {"table", h.table.json()},
                           {"failed", std::move(failed)},
                           {"skipped", std::move(skipped)},
                           {"runs", h.runs}};
    writeFile(paths.out + "/hostile.json", json::serialize(out) + "\n");

    std::printf(
        "\nCorvane under hostile clients on %s (%s)\n%s(JSON, with every figure: "
        "%s/hostile.json)\n",
        machine().c_str(), date.c_str(), h.table.text().c_str(), paths.out.c_str());
    std::fflush(stdout);
    if (!h.failures.empty()) {
        std::string list;
        for (const auto& f : h.failures) list += " " + f;
        std::fprintf(stderr, "failed scenarios:%s\n", list.c_str());
        return 1;
    }
    if (options.writeDoc) {
        if (!h.skipped.empty()) {
            std::fprintf(stderr, "not written to %s: scenarios skipped\n", paths.doc.c_str());
            return 1;
        }
        std::string doc = readFile(paths.doc);
        replaceBlock(doc, "hostile",
                     fmt::format("Run of `scripts/hostile` on {}, {}:\n\n{}", machine(), date,
                                 h.table.markdown()));
        writeFile(paths.doc, doc);
        say("figures written to " + paths.doc);
    }
    return 0;
}

}  // namespace corvane::driver
