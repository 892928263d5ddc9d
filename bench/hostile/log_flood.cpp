// A flood of lines for 5 s each: DisconnectFromReader as fast as one
// connection can, first with a short alias, then on a new connection with
// one of 2 KiB of control characters (each written as four bytes, the
// longest a cut text can print); then a client that opens a new connection
// for every 64 of them; then upgrades that are refused (an origin not
// admitted). The first three are one peer, the clients of this machine
// without an origin, the last another. Meanwhile a page of this machine (a
// peer of its own) writes a line every 100 ms. What the log takes from each.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "json_line.h"
#include "scenarios.h"
#include "ws_client.h"

namespace corvane::hostile {

namespace {

constexpr auto kFlood = 5s;
constexpr auto kNeighbourEvery = 100ms;
// "YYYY/MM/DD HH:MM:SS " in front of every line.
constexpr std::size_t kStamp = 20;

enum class Way { OneConnection, Reconnecting, Refused };

struct Flood {
    const char* name;
    std::string alias;  // as JSON text
    Way way;
    std::string marker;  // what each of its lines holds
    std::string peer;    // how the line of what was dropped names its peer
};

constexpr const char* kRefusedOrigin = "http://flood.example";
constexpr const char* kLocalPeer = "clients of this machine without an origin";

// The other connection: one line of its own every 100 ms, counted by phase.
class Writer {
public:
    explicit Writer(const tcp::endpoint& to) : ws_(loop_.ioc.get_executor(), to) {
        ws_.headers = {{"Origin", "http://localhost:9"}};  // a page: a peer of its own
        spawn(loop_.ioc, [this]() -> awaitable<void> {
            error_ = co_await ws_.open();
            ready_ = true;
            auto next = Clock::now();
            for (long n = 0; error_.empty() && !stop_; ++n) {
                const int phase = phase_;
                error_code ec = co_await ws_.send(test::rpc(
                    "w", "DisconnectFromReader", "[\"neighbour-" + std::to_string(n) + "\"]"));
                Frame f;
                if (!ec) ec = co_await ws_.next(f);
                if (ec) error_ = endName(ec);
                if (phase >= 0) sent_[static_cast<std::size_t>(phase)].push_back(n);
                next += kNeighbourEvery;
                co_await sleepFor(next - Clock::now());
            }
        });
        for (auto t0 = Clock::now(); !ready_ && msSince(t0) < 5000;)
            std::this_thread::sleep_for(1ms);
    }
    ~Writer() { stop(); }
    // Lines written from now on count for phase p (-1: for none).
    void phase(int p) { phase_ = p; }
    void stop() {
        if (stop_.exchange(true)) return;
        loop_.run([this] { ws_.close(); });
        loop_.stop();
    }
    // The numbers of its lines sent in phase p.
    std::vector<long> sent(int p) {
        std::vector<long> out;
        loop_.run([&] { out = sent_[static_cast<std::size_t>(p)]; });
        return out;
    }
    const std::string& error() const { return error_; }

private:
    Loop loop_;
    Ws ws_;
    std::atomic<bool> stop_{false}, ready_{false};
    std::atomic<int> phase_{-1};
    std::vector<long> sent_[4];
    std::string error_;
};

// One flood on a connection of its own, its figures under prefix.
void flood(const Service& svc, const Flood& fl, int phase, Writer& writer, Report& r) {
    const std::string p = std::string(fl.name) + "_";
    const std::uintmax_t logAt = logSize(svc);
    std::atomic<long> sent{0}, answers{0};
    std::string end = "open";
    const std::string request =
        frame(0x1, true, test::rpc("d", "DisconnectFromReader", "[" + fl.alias + "]"));
    std::string batch;
    for (int k = 0; k < 64; ++k) batch += request;
    writer.phase(phase);
    const auto t0 = Clock::now();
    const double floodMs = std::chrono::duration<double, std::milli>(kFlood).count();
    if (fl.way == Way::OneConnection) {
        Loop loop;
        Ws ws(loop.ioc.get_executor(), svc.endpoint());
        std::atomic<bool> stop{false}, ended{false};
        spawn(loop.ioc, [&]() -> awaitable<void> {
            const std::string err = co_await ws.open();
            if (!err.empty()) {
                end = err;
                ended = true;
                co_return;
            }
            spawn(loop.ioc, [&]() -> awaitable<void> {
                for (;;) {
                    Frame f;
                    const error_code ec = co_await ws.next(f);
                    if (ec || f.opcode == 0x8) {
                        end = outcome(ec, f);
                        break;
                    }
                    ++answers;
                }
                ended = true;
            });
            // 64 requests a write: as fast as the socket takes them.
            while (!stop && !ended) {
                if (co_await ws.write(batch)) break;
                sent += 64;
            }
        });
        while (msSince(t0) < floodMs && !ended) std::this_thread::sleep_for(10ms);
        stop = true;
        loop.run([&] { ws.close(); });
        loop.stop();
    } else {
        // One connection after another, each waited for: a client that
        // comes back at once, or one refused.
        const int port = svc.endpoint().port();
        while (msSince(t0) < floodMs && end == "open") {
            if (fl.way == Way::Refused) {
                int status = 0;
                ++sent;
                if (test::WsClient::connect(port, {{"Origin", kRefusedOrigin}}, &status) ||
                    status != 403) {
                    end = "status " + std::to_string(status);
                    break;
                }
                ++answers;
                continue;
            }
            auto c = test::WsClient::connect(port);
            if (!c) {
                end = "refused";
                break;
            }
            for (int k = 0; k < 64; ++k)
                c->sendText(test::rpc("d", "DisconnectFromReader", "[" + fl.alias + "]"));
            sent += 64;
            for (int k = 0; k < 64 && c->read(5s); ++k) ++answers;
            c->close(1001);  // a close that writes no line of its own
        }
    }
    const double floodS = msSince(t0) / 1000;
    writer.phase(-1);
    // What was dropped last is told within a second.
    std::this_thread::sleep_for(1200ms);

    // The flood's lines are those that hold its marker, and the lines that
    // tell what its peer dropped.
    const std::string told = "log lines of " + fl.peer + ":";
    long bytes = 0, lines = 0, dropped = 0, droppedLines = 0, others = 0;
    std::vector<std::string> neighbour;
    for (const auto& line : logLinesFrom(svc, logAt)) {
        const std::string_view rest = std::string_view(line).substr(std::min(kStamp, line.size()));
        const bool report =
            rest.rfind("Dropped ", 0) == 0 && rest.find(told) != std::string_view::npos;
        if (report || rest.find(fl.marker) != std::string_view::npos) {
            bytes += static_cast<long>(line.size()) + 1;
            ++lines;
            if (report) {
                dropped += std::atol(std::string(rest.substr(8, 20)).c_str());
                ++droppedLines;
            }
        } else if (const auto at = rest.find("Disconnected from reader: neighbour-");
                   at != std::string_view::npos) {
            neighbour.emplace_back(rest.substr(at + 26));
        } else {
            ++others;
        }
    }
    long logged = 0;
    const std::vector<long> written = writer.sent(phase);
    for (long n : written)
        for (const auto& l : neighbour)
            if (l == "neighbour-" + std::to_string(n)) {
                ++logged;
                break;
            }
    r.add(p + "requests", sent.load());
    r.add(p + "answers", answers.load());
    r.add(p + "flood_s", bench::rounded(floodS, 2));
    r.add(p + "end", end);
    r.add(p + "log_lines", lines);
    r.add(p + "log_bytes", bytes);
    r.add(p + "log_kib_per_s", bench::rounded(static_cast<double>(bytes) / 1024 / floodS, 1));
    r.add(p + "line_bytes", lines ? bytes / lines : 0);
    r.add(p + "dropped", dropped);
    r.add(p + "dropped_lines", droppedLines);
    r.add(p + "neighbour_sent", static_cast<long>(written.size()));
    r.add(p + "neighbour_logged", logged);
    r.add(p + "neighbour_missing", static_cast<long>(written.size()) - logged);
    r.add(p + "other_lines", others);
}

}  // namespace

void logFlood(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    const std::uintmax_t logAt = logSize(svc);
    std::string controls;
    for (int i = 0; i < 2048; ++i) controls += "\\u0001";
    const std::string refused = std::string("origin \"") + kRefusedOrigin + "\"";
    const Flood floods[] = {
        {"plain", "\"flood-plain\"", Way::OneConnection, "Disconnected from reader: flood-plain",
         kLocalPeer},
        {"escaped", "\"flood-escaped" + controls + "\"", Way::OneConnection,
         "Disconnected from reader: flood-escaped", kLocalPeer},
        {"reconnect", "\"flood-reconnect\"", Way::Reconnecting,
         "Disconnected from reader: flood-reconnect", kLocalPeer},
        {"refused", "", Way::Refused,
         std::string("request origin not allowed: \"") + kRefusedOrigin + "\"", refused},
    };
    Writer writer(svc.endpoint());
    if (!writer.error().empty()) r.add("neighbour_error", writer.error());
    for (int i = 0; i < 4; ++i) flood(svc, floods[i], i, writer, r);
    writer.stop();
    if (!writer.error().empty()) r.add("neighbour_error", writer.error());
    r.add("log_bytes", logSize(svc) - logAt);
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
