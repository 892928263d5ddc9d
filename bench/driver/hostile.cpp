// The hostile-client scenarios: each runs bench/hostile against a service
// started afresh for it on a free loopback port, its standard error in
// out/hostile-NAME.log, and the table says which of the tool's figures each
// cell shows and what some of them are held to.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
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

// AtMost compares numbers, the limit itself still allowed; Is compares the text a cell would show,
// which lets it cover counts and booleans alike.
enum class Bound { AtMost, Is };

// What one figure of the tool is held to: at most a number (a figure that is
// not a number, such as "not in 5 s", misses it), or exactly a text.
struct Target {
    // A key among the tool's figures, which need not appear in the cell itself: the log-flood rows
    // show lines logged and written, yet are held to plain_neighbour_missing.
    std::string_view figure;
    Bound bound;
    double value = 0;
    std::string_view unit = {};
    std::string_view text = {};  // Is

    // Is goes through cellText, so a JSON true meets "yes" and an integer 0 meets "0". For AtMost
    // the type is checked before the conversion, so a text counts as a miss and does not stop the
    // scenario; only an absent figure does, as at() throws.
    bool met(const Figures& f) const {
        const json::value& v = f.at(figure);
        if (bound == Bound::Is) return cellText(v) == text;
        if (!v.is_number()) return false;
        return v.to_number<double>() <= value;
    }
    // As the table says it: "<= 1000 ms", "= yes".
    std::string brief() const {
        // A limit of 8192 with the unit KiB reads "<= 8192 KiB", and Is with the text "0" and the
        // unit "missing" reads "= 0 missing".
        const std::string what =
            bound == Bound::Is ? fmt::format("= {}", text) : fmt::format("<= {}", value);
        return unit.empty() ? what : fmt::format("{} {}", what, unit);
    }
};

// A row: what it shows, and its value, "{figure}" or "{figure:decimals}"
// standing for the tool's figures; and what it is held to, if anything.
struct Cell {
    // The label is expanded by fill just like the value, so it may hold placeholders too: "value
    // ({value_bytes} bytes)" shows the size the tool reported. A literal opening brace cannot be
    // used in either.
    std::string_view figure;
    std::string_view value;
    std::optional<Target> target = std::nullopt;
};

struct Scenario {
    std::string_view name;  // as bench/hostile knows it
    std::string_view what;  // for the progress line
    // The time runTool grants the tool; overrunning it fails the scenario. It has to exceed the
    // scenario's own waits, as 100s does for pongs sent for up to 90 s.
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
        {"texts",
         "16 connections keep what text they can: 1 MiB aliases and card types, 16 MiB template "
         "ids",
         90s,
         false,
         {
             {"requests (MiB sent) in s", "{requests} ({sent_mib:1} MiB) in {run_s:1} s"},
             {"aliases of 1 KiB (AttachReader), 40 a connection", "{alias_1kib}"},
             {"card types of 1 KiB, one an attached alias", "{card_type_1kib}"},
             {"template ids of 1 KiB (EncodeFromQueue), 64 a connection", "{template_1kib}"},
             {"aliases of 1 MiB (ConnectToReader)", "{alias_1mib_connect}"},
             {"aliases of 1 MiB (AttachReader)", "{alias_1mib_attach}"},
             {"card types of 1 MiB (SetCardType)", "{card_type_1mib}"},
             {"template ids of 16 MiB (EncodeFromQueue)", "{template_16mib}"},
             {"how the connections ended", "{ends}"},
             {"RSS peak / its growth (KiB), 16 MiB requests one at a time",
              "{peak_rss_kib} / {peak_growth_kib} (before {before_rss_kib})",
              Target{"peak_growth_kib", Bound::AtMost, 65536, "KiB"}},
             {"RSS with all still connected / growth (KiB)", "{held_rss_kib} / {held_growth_kib}"},
             {"log written (KiB)", "{log_kib:1}", Target{"log_kib", Bound::AtMost, 8192, "KiB"}},
             {"RSS after release / 1 s later (KiB)", "{after_rss_kib} / {settled_rss_kib}"},
         }},
        {"log-flood",
         "DisconnectFromReader as fast as a connection can for 5 s, twice, then on a new "
         "connection every 64; then refused upgrades for 5 s; a page writes lines meanwhile",
         60s,
         false,
         {
             {"short alias: answered / sent in s",
              "{plain_answers} / {plain_requests} in {plain_flood_s:2} s"},
             {"short alias: its log lines / bytes (a line)",
              "{plain_log_lines} / {plain_log_bytes} ({plain_line_bytes})"},
             {"short alias: its log (KiB/s)", "{plain_log_kib_per_s:1}",
              Target{"plain_log_kib_per_s", Bound::AtMost, 100, "KiB/s"}},
             {"short alias: lines dropped (lines saying so)",
              "{plain_dropped} ({plain_dropped_lines})"},
             {"short alias: the other connection's lines logged / written",
              "{plain_neighbour_logged} / {plain_neighbour_sent}",
              Target{"plain_neighbour_missing", Bound::Is, 0, "missing", "0"}},
             {"2 KiB control characters: answered / sent in s",
              "{escaped_answers} / {escaped_requests} in {escaped_flood_s:2} s"},
             {"2 KiB control characters: its log lines / bytes (a line)",
              "{escaped_log_lines} / {escaped_log_bytes} ({escaped_line_bytes})"},
             {"2 KiB control characters: its log (KiB/s)", "{escaped_log_kib_per_s:1}",
              Target{"escaped_log_kib_per_s", Bound::AtMost, 100, "KiB/s"}},
             {"2 KiB control characters: lines dropped (lines saying so)",
              "{escaped_dropped} ({escaped_dropped_lines})"},
             {"2 KiB control characters: the other connection's lines logged / written",
              "{escaped_neighbour_logged} / {escaped_neighbour_sent}",
              Target{"escaped_neighbour_missing", Bound::Is, 0, "missing", "0"}},
             {"a new connection every 64: answered / sent in s",
              "{reconnect_answers} / {reconnect_requests} in {reconnect_flood_s:2} s"},
             {"a new connection every 64: its log lines / bytes (a line)",
              "{reconnect_log_lines} / {reconnect_log_bytes} ({reconnect_line_bytes})"},
             {"a new connection every 64: its log (KiB/s)", "{reconnect_log_kib_per_s:1}",
              Target{"reconnect_log_kib_per_s", Bound::AtMost, 100, "KiB/s"}},
             {"a new connection every 64: lines dropped (lines saying so)",
              "{reconnect_dropped} ({reconnect_dropped_lines})"},
             {"refused upgrades: refused / sent in s",
              "{refused_answers} / {refused_requests} in {refused_flood_s:2} s"},
             {"refused upgrades: its log lines / bytes (a line)",
              "{refused_log_lines} / {refused_log_bytes} ({refused_line_bytes})"},
             {"refused upgrades: its log (KiB/s)", "{refused_log_kib_per_s:1}",
              Target{"refused_log_kib_per_s", Bound::AtMost, 100, "KiB/s"}},
             {"refused upgrades: lines dropped (lines saying so)",
              "{refused_dropped} ({refused_dropped_lines})"},
             {"refused upgrades: the page's lines logged / written",
              "{refused_neighbour_logged} / {refused_neighbour_sent}",
              Target{"refused_neighbour_missing", Bound::Is, 0, "missing", "0"}},
             {"log written in all (bytes)", "{log_bytes}"},
         }},
        {"leave-behind",
         "32 clients go from unlimited waits, then 40 from calls behind a transaction (real "
         "pcscd)",
         90s,
         true,
         {
             {"1: attached / answered after the wait (service threads before)",
              "{r1_attached} / {r1_answered_after} ({base_threads})"},
             {"1: holding, clients / service threads",
              "{r1_clients_holding} / {r1_threads_holding}"},
             {"1: after they go (FIN / RST), no client after (ms)", "{r1_no_client_ms}",
              Target{"r1_no_client_ms", Bound::AtMost, 1000, "ms"}},
             {"1: service threads back after (ms)", "{r1_threads_back_ms} (last {r1_threads_end})",
              Target{"r1_threads_back_ms", Bound::AtMost, 1000, "ms"}},
             {"1: a new client attaches (ms)", "{r1_new_attach} ({r1_new_attach_ms:1})",
              Target{"r1_new_attach", Bound::Is, 0, {}, "yes"}},
             {"2: another program's transaction", "{r2_transaction}"},
             {"2: attached / ConnectToCard refused / waiting",
              "{r2_attached} / {r2_refused} / {r2_stuck}"},
             {"2: holding, clients / service threads",
              "{r2_clients_holding} / {r2_threads_holding}"},
             {"2: after they go, no client after (ms)", "{r2_no_client_ms}",
              Target{"r2_no_client_ms", Bound::AtMost, 1000, "ms"}},
             {"2: sessions whose PC/SC context was written off (lines saying so) / still counted",
              "{r2_written_off} ({r2_written_off_lines}) / {r2_still_counted}"},
             {"2: a new client attaches, the transaction held (ms)",
              "{r2_new_attach} ({r2_new_attach_ms:1})",
              Target{"r2_new_attach", Bound::Is, 0, {}, "yes"}},
             {"2: service threads then; back after the transaction ends (ms)",
              "{r2_threads_at_no_client}; {r2_threads_back_ms} (last {r2_threads_end})",
              Target{"r2_threads_back_ms", Bound::AtMost, 1000, "ms"}},
             {"2: a new client attaches afterwards (ms)",
              "{r2_new_attach_after} ({r2_new_attach_after_ms:1})"},
         }},
        {"scard-mix",
         "40 clients make random SCard calls and leave at any moment, cards come and go (real "
         "pcscd)",
         150s,
         true,
         {
             {"length (s), seed; sessions (left with close / FIN / RST)",
              "{seconds} s, seed {seed}; {sessions} ({left_close_fin_rst})"},
             {"requests (a second) / answers / ok",
              "{requests} ({requests_per_s}/s) / {answers} / "
              "{ok_answers}"},
             {"answers lost / malformed", "{lost} / {malformed}", Target{"lost", Bound::AtMost, 0}},
             {"card insertions and removals", "{card_changes}"},
             {"service threads, fds, pcscd threads: before / after (back in ms)",
              "{base_threads}, {base_fds}, {base_pcscd_threads} / {end_threads}, {end_fds}, "
              "{end_pcscd_threads} ({back_ms})",
              Target{"back_ms", Bound::AtMost, 2000, "ms"}},
             {"contexts granted to new clients afterwards", "{granted_after}",
              Target{"granted_after", Bound::Is, 0, {}, "64"}},
         }},
    };
    return kScenarios;
}

struct Hostile {
    explicit Hostile(const Paths& paths) : paths(paths) {}
    const Paths& paths;
    Table table{{"Scenario", "Figure", "Value", "Target"}};
    json::object runs;                    // what the tool printed, by scenario
    // One flag for all the targets of a scenario: a single miss makes it false. A scenario whose
    // cells hold no target gets no entry, so summary passes over it.
    std::map<std::string, bool> targets;  // met, by scenario that has any
    std::vector<std::string> failures, skipped;
};

// Stops our pcscd however the scenario ends.
struct PcscdGuard {
    // Runs on a normal return and on an exception alike, so a RunError thrown half-way does not
    // skip the stop.
    ~PcscdGuard() { test::Pcscd::stop(); }
};

// Runs one scenario and adds its rows; an error when the tool gave no
// figures, a figure is missing, or the service did not survive.
void run(const Scenario& sc, const std::string& title, Hostile& h) {
    // Stays empty in mock mode, so nothing is stopped that was not started. Declared ahead of the
    // service because locals are destroyed in reverse order: the Child goes first, and pcscd is
    // stopped only after it.
    std::optional<PcscdGuard> pcscd;
    std::vector<std::string> serviceArgs{"-mock"}, toolArgs;
    if (sc.real) {
        if (!test::Pcscd::start()) {
            h.table.add({title, "-", "skipped: no pcscd of our own: " + test::Pcscd::why(), "-"});
            h.skipped.push_back(std::string(sc.name));
            return;
        }
        pcscd.emplace();
        serviceArgs = {"-reader-index", "1"};
        toolArgs = {"--pcscd-pid", std::to_string(test::Pcscd::pid()), "--card-port",
                    std::to_string(test::Pcscd::cardPort(0))};
    }
    const std::string log = fmt::format("{}/hostile-{}.log", h.paths.out, sc.name);
    // Standard error is appended to the log, so without this the lines of an earlier run would
    // still be there, and the tool, which is given the same path, would be handed them along with
    // this run's. If there is no such file yet, the call fails and the result is ignored.
    unlink(log.c_str());
    const int port = test::freePort();
    std::vector<std::string> argv{h.paths.service, "-port", std::to_string(port)};
    argv.insert(argv.end(), serviceArgs.begin(), serviceArgs.end());
    // Nothing here reads the service's standard output, so it is not captured: an unread pipe
    // could fill up and block the service.
    Child service("corvane", argv, ChildOptions::quiet(log));
    // The tool must not start before the port is listening, or its first connects could be
    // refused. Five seconds without a listener fail the scenario, and the message names the log,
    // where the service's own standard error is.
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
    // Collects what went wrong instead of throwing at once, because the service still has to be
    // examined and stopped; the text is thrown further down.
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
    // Has to come before stop(), after which a service that survived could not be told from one
    // that ended by itself. running() is a wait of 0 ms, so asking costs no time.
    if (service.running()) {
        status = "ok";
        service.stop();
    } else {
        // A status over 128 means a signal: 139 is 128 + 11, a segmentation fault on Linux.
        // running() has just found the service ended, so the wait of 0 ms has its status at hand;
        // -1 only covers an empty result.
        status = fmt::format("service exited with status {} during the run (see {})",
                             service.wait(0ms).value_or(-1), log);
        // Appended and not assigned, so a tool error and the end of the service are both reported;
        // the second may well explain the first.
        problem += (problem.empty() ? "" : "; ") + status;
    }
    say(fmt::format("{}: {}", sc.name, problem.empty() ? status : problem));
    // Has to be a copy, made before the move into Figures below takes the contents. It also keeps
    // the figures for hostile.json when the scenario fails later on, say because the service
    // ended.
    if (figures) h.runs[sc.name] = *figures;
    if (!figures) throw RunError(problem);

    const Figures f("hostile " + std::string(sc.name), std::move(*figures));
    // Rows are gathered here and reach the table only when all are complete. If a figure is
    // missing, at() throws half-way and the table gets the single FAILED row from runHostile, not
    // a partial set.
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : sc.cells) {
        std::string target = "-";
        if (c.target) {
            const bool met = c.target->met(f);
            // emplace inserts only when the scenario has no flag yet and otherwise leaves the old
            // one alone; fresh tells which. Later results are and-ed in: met, missed, met leaves
            // the flag at true, false, false.
            auto [it, fresh] = h.targets.emplace(std::string(sc.name), met);
            if (!fresh) it->second = it->second && met;
            // A miss is shown and remembered but does not fail the scenario: the cell reads "NO
            // (<= 1000 ms)", for example, and the exit status can still be 0.
            target = fmt::format("{} ({})", met ? "yes" : "NO", c.target->brief());
        }
        rows.push_back({title, fill(c.figure, f), fill(c.value, f), std::move(target)});
    }
    // Only the second half goes through fill: status may hold the log's path, where a brace would
    // be taken for a placeholder. The tool must print service_alive and health_after for every
    // scenario, or none of its rows are added.
    rows.push_back({title, "service",
                    status + fill("; alive {service_alive}, /health after: {health_after}", f),
                    "-"});
    for (auto& r : rows) h.table.add(std::move(r));
    // With figures present, the problem can only be that the service ended during the run. The
    // rows are in the table by now, so they stay visible above the FAILED row that runHostile
    // adds.
    if (!problem.empty()) throw RunError(problem);
}

// "Every target is met." or which scenarios missed theirs.
std::string summary(const Hostile& h) {
    // A failed scenario may have recorded none of its targets or only some, so a sentence about
    // targets would claim too much.
    if (!h.failures.empty()) return "No verdict: scenarios failed.";
    std::vector<std::string> missed;
    // Goes through the scenarios and not the map, which is sorted by name, so the missed ones are
    // named in the order of the table.
    for (const auto& sc : scenarios())
        if (auto it = h.targets.find(std::string(sc.name)); it != h.targets.end() && !it->second)
            missed.push_back(std::string(sc.name));
    if (missed.empty()) return "Every target is met.";
    if (missed.size() == 1) return fmt::format("Every target is met except {}'s.", missed[0]);
    std::string list;
    // Two names or more are left here, the last joined with "and": three give "texts, log-flood
    // and leave-behind".
    for (std::size_t i = 0; i < missed.size(); ++i)
        list += (i == 0 ? "" : i + 1 == missed.size() ? " and " : ", ") + missed[i];
    return fmt::format("Every target is met except those of {}.", list);
}

}  // namespace

// Checks the request, runs the chosen scenarios one after another, and reports from the one
// Hostile they share: as JSON, on standard output and, if asked, in the document. The status is 2
// for a bad request, 1 when a scenario failed or the document could not take the run because of a
// skip, and else 0; a missed target does not change it.
int runHostile(const Paths& paths, const Options& options) {
    std::set<std::string> known;
    std::string names;
    for (const auto& s : scenarios()) {
        known.insert(std::string(s.name));
        names += " " + std::string(s.name);
    }
    // Checked before any service starts, so a mistyped last name does not cost the time of the
    // scenarios ahead of it.
    for (const auto& o : options.only)
        if (!known.count(o)) {
            std::fprintf(stderr, "unknown scenario %s (one of:%s)\n", o.c_str(), names.c_str());
            return 2;
        }
    // The document gets one block for the whole table, so a partial run would drop the rows of the
    // scenarios left out.
    if (options.writeDoc && !options.only.empty()) {
        std::fprintf(stderr, "--write-doc takes a run of every scenario\n");
        return 2;
    }
    Hostile h(paths);
    int number = 0;
    for (const auto& sc : scenarios()) {
        // Counted before the filter, so a scenario keeps its number when it is run alone: jobs is
        // "8 jobs" either way.
        ++number;
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), sc.name) == options.only.end())
            continue;
        const std::string title = fmt::format("{} {}", number, sc.name);
        say(fmt::format("{}: {}", title, sc.what));
        try {
            run(sc, title, h);
        } catch (const std::exception& e) {
            // Any standard exception ends just this scenario, a conversion error from std::stoi in
            // fill as much as a RunError. The locals of run are already destroyed here, so the
            // next scenario starts with a service of its own.
            say(fmt::format("{} failed: {}", title, e.what()));
            h.table.add({title, "-", std::string("FAILED: ") + e.what(), "-"});
            h.failures.push_back(std::string(sc.name));
        }
    }

    // Taken once, after the scenarios, so the JSON, the printed table and the document agree even
    // when midnight passes while they are written.
    const std::string date = today();
    json::array failed, skipped;
    for (const auto& f : h.failures) failed.emplace_back(f);
    for (const auto& s : h.skipped) skipped.emplace_back(s);
    const json::object out{
        {"date", date},          {"machine", machine()},        {"table", h.table.json()},
        {"summary", summary(h)}, {"failed", std::move(failed)}, {"skipped", std::move(skipped)},
        {"runs", h.runs}};
    // Written before the checks below, so a run with failures still leaves the figures it did get.
    writeFile(paths.out + "/hostile.json", json::serialize(out) + "\n");

    std::printf(
        "\nCorvane under hostile clients on %s (%s)\n%s%s\n(JSON, with every figure: "
        "%s/hostile.json)\n",
        machine().c_str(), date.c_str(), h.table.text().c_str(), summary(h).c_str(),
        paths.out.c_str());
    // Standard output is buffered when it goes to a pipe or a file, while standard error is not;
    // without the flush the messages below could appear ahead of the table.
    std::fflush(stdout);
    if (!h.failures.empty()) {
        std::string list;
        for (const auto& f : h.failures) list += " " + f;
        std::fprintf(stderr, "failed scenarios:%s\n", list.c_str());
        return 1;
    }
    if (options.writeDoc) {
        // A skipped scenario would bring a row without figures into the document in place of
        // earlier ones, so the document stays as it is and the status is 1, though no scenario
        // failed.
        if (!h.skipped.empty()) {
            std::fprintf(stderr, "not written to %s: scenarios skipped\n", paths.doc.c_str());
            return 1;
        }
        // Read only now, so edits made to the document during the long run are kept. replaceBlock
        // works on the string in memory; the file changes only with the writeFile after it.
        std::string doc = readFile(paths.doc);
        replaceBlock(doc, "hostile",
                     fmt::format("Run of `scripts/hostile` on {}, {}:\n\n{}\n{}\n", machine(), date,
                                 h.table.markdown(), summary(h)));
        writeFile(paths.doc, doc);
        say("figures written to " + paths.doc);
    }
    return 0;
}

}  // namespace corvane::driver
