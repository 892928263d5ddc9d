// Load generator: C WebSocket connections sending one method, checking every
// answer (id and result) and timing it.
//
//   closed loop:  loadgen --port P --conns C --requests R [--method M --args A --expect E]
//                 [--setup M A]... (the requests each connection makes first)
//   open loop:    loadgen --port P --conns C --rate X --seconds S ...
//                 (X requests a second in all, sent on schedule; latency is
//                 measured from the scheduled time)
//   idle:         loadgen --port P --idle C --hold S   (opens C connections, reports
//                 the time to admit them all, holds them S seconds)
//   paired:       loadgen --port P --versus Q --conns C --requests R [--chunk K]
//                 (C connections to each server, closed loop, the two groups
//                 taking turns every K requests a connection, so that both see
//                 the same machine state)
//
// Prints its figures as one JSON object a line on standard output (the idle
// mode once its connections are admitted, before it holds them); progress goes
// to standard error.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include "json_line.h"
#include "stats.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using corvane::bench::percentile;
using corvane::bench::printLine;
using corvane::bench::rounded;

namespace {

struct Config {
    int port = 0;
    int conns = 1;
    long requests = 1000;
    double rate = 0;
    double seconds = 0;
    int idle = 0;
    double hold = 0;
    int threads = 0;
    int versus = 0;
    long chunk = 200;
    std::string method = "SendRawCmd";
    std::string args = "[\"r\",0,[0,164,4,0,0]]";
    std::string expect = "\"YQA=\"";
    std::vector<std::pair<std::string, std::string>> setup{{"ConnectToReader", "[\"r\"]"}};
};

struct Stats {
    std::vector<double> us;
    long errors = 0;
    std::string firstError;
};

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(asio::io_context& ioc, const Config& cfg, Stats& stats)
        : ws(ioc), timer(ioc), cfg(cfg), stats(stats) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer timer;
    const Config& cfg;
    Stats& stats;
    beast::flat_buffer buf;
    long sent = 0, answered = 0;
    std::deque<Clock::time_point> sentAt;  // scheduled (open loop) or actual send times
    std::deque<std::string> outbox;
    bool writing = false;
    std::size_t setupStep = 0;
    std::function<void()> onDone;
    std::function<void()> onOpen;
    std::function<void()> onReady;
    std::function<void()> onChunk;  // paired mode: this connection's share of a turn is answered
    Clock::time_point nextSend;
    double interval = 0;

    std::string request(long n) {
        return "{\"id\":\"" + std::to_string(n) + "\",\"method\":\"" + cfg.method +
               "\",\"args\":" + cfg.args + "}";
    }
    std::string expected(long n) {
        return "{\"id\":\"" + std::to_string(n) +
               "\",\"method\":\"\",\"args\":null,\"result\":" + cfg.expect + "}";
    }
    void fail(const std::string& what) {
        if (stats.errors++ == 0) stats.firstError = what;
    }

    void open(const tcp::endpoint& ep) {
        auto self = shared_from_this();
        ws.next_layer().async_connect(ep, [self](error_code ec) {
            if (ec) return self->fail("connect: " + ec.message()), self->finish();
            self->ws.next_layer().set_option(tcp::no_delay(true));
            self->ws.async_handshake("localhost", "/ws", [self](error_code ec) {
                if (ec) return self->fail("handshake: " + ec.message()), self->finish();
                self->ws.text(true);
                if (self->onOpen) self->onOpen();
                self->runSetup();
            });
        });
    }
    void runSetup() {
        if (!onDone) return;  // idle connection
        if (setupStep == cfg.setup.size()) {
            if (onReady) return onReady();
            return start();
        }
        auto self = shared_from_this();
        auto& [m, a] = cfg.setup[setupStep++];
        auto req = std::make_shared<std::string>("{\"id\":\"s\",\"method\":\"" + m +
                                                 "\",\"args\":" + a + "}");
        ws.async_write(asio::buffer(*req), [self, req](error_code ec, std::size_t) {
            if (ec) return self->fail("setup write"), self->finish();
            self->ws.async_read(self->buf, [self](error_code ec, std::size_t) {
                self->buf.consume(self->buf.size());
                if (ec) return self->fail("setup read"), self->finish();
                self->runSetup();
            });
        });
    }
    void start() {
        readNext();
        if (cfg.rate > 0) {
            interval = cfg.conns / cfg.rate;
            // Spread the first sends over one interval.
            nextSend = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(interval * (std::rand() % 1000) / 1000.0));
            scheduleOpenLoop();
        } else {
            sendOne(Clock::now());
        }
    }
    long target() const {
        if (cfg.rate > 0) return static_cast<long>(cfg.seconds / interval);
        return cfg.requests;
    }
    void scheduleOpenLoop() {
        if (sent >= target()) return;
        auto self = shared_from_this();
        timer.expires_at(nextSend);
        timer.async_wait([self](error_code ec) {
            if (ec) return;
            self->sendOne(self->nextSend);
            self->nextSend += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(self->interval));
            self->scheduleOpenLoop();
        });
    }
    void sendOne(Clock::time_point at) {
        sentAt.push_back(at);
        outbox.push_back(request(sent++));
        if (!writing) writeNext();
    }
    void writeNext() {
        writing = true;
        auto self = shared_from_this();
        ws.async_write(asio::buffer(outbox.front()), [self](error_code ec, std::size_t) {
            self->outbox.pop_front();
            if (ec) return self->fail("write: " + ec.message()), self->finish();
            if (!self->outbox.empty())
                self->writeNext();
            else
                self->writing = false;
        });
    }
    void readNext() {
        auto self = shared_from_this();
        ws.async_read(buf, [self](error_code ec, std::size_t) {
            if (ec) return self->fail("read: " + ec.message()), self->finish();
            const auto now = Clock::now();
            std::string got = beast::buffers_to_string(self->buf.data());
            self->buf.consume(self->buf.size());
            if (self->sentAt.empty()) return self->fail("unasked answer: " + got), self->finish();
            self->stats.us.push_back(
                std::chrono::duration<double, std::micro>(now - self->sentAt.front()).count());
            self->sentAt.pop_front();
            if (got != self->expected(self->answered)) self->fail("answer " + got);
            ++self->answered;
            const bool turnOver = self->onChunk && self->answered % self->cfg.chunk == 0;
            if (self->answered >= self->target()) {
                self->finish();
                if (self->onChunk) self->onChunk();
                return;
            }
            if (turnOver) {
                self->readNext();
                return self->onChunk();
            }
            if (self->cfg.rate <= 0) self->sendOne(Clock::now());
            self->readNext();
        });
    }
    void resume() {
        if (!finished) sendOne(Clock::now());
    }
    bool finished = false;
    void finish() {
        finished = true;
        timer.cancel();
        if (onDone) {
            auto d = std::move(onDone);
            onDone = nullptr;
            d();
        }
    }
};

// The client's event loops, one per thread, each running until stop().
struct Loops {
    explicit Loops(int n) {
        for (int i = 0; i < n; ++i) {
            ctxs.push_back(std::make_unique<asio::io_context>(1));
            guards.push_back(asio::make_work_guard(*ctxs.back()));
        }
    }
    std::size_t size() const { return ctxs.size(); }
    asio::io_context& operator[](std::size_t i) { return *ctxs[i % ctxs.size()]; }
    // Runs loops first.. on threads of their own (the caller may run the others).
    void runFrom(std::size_t first) {
        for (std::size_t i = first; i < ctxs.size(); ++i)
            threads.emplace_back([&c = *ctxs[i]] { c.run(); });
    }
    void stop() {
        for (auto& c : ctxs) c->stop();
    }
    void join() {
        for (auto& t : threads) t.join();
    }
    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
};

// As asked, else one thread per two processors.
int clientThreads(const Config& cfg) {
    return cfg.threads > 0
               ? cfg.threads
               : static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
}

long errorsOf(const std::vector<Stats>& parts) {
    long errs = 0;
    for (auto& s : parts) errs += s.errors;
    return errs;
}

// The threads' figures taken together, latencies sorted.
Stats merged(const std::vector<Stats>& parts) {
    Stats all;
    for (auto& s : parts) {
        all.us.insert(all.us.end(), s.us.begin(), s.us.end());
        all.errors += s.errors;
        if (all.firstError.empty()) all.firstError = s.firstError;
    }
    std::sort(all.us.begin(), all.us.end());
    return all;
}

// Paired mode: C connections to each server; the two groups take turns, each
// connection sending K requests a turn, and a group's turn ends when all of
// its connections have had their answers. A group's throughput counts only
// the time of its own turns.
int paired(const Config& cfg) {
    Loops loops(cfg.conns == 1 && cfg.threads == 0 ? 1 : clientThreads(cfg));
    struct Group {
        std::vector<std::shared_ptr<Conn>> conns;
        std::vector<Stats> stats;
        double busy = 0;
        bool started = false;
    };
    Group groups[2];
    std::atomic<int> ready{0}, done{0}, turnDone{0};
    int turn = 0;  // touched only by the thread that ends a turn, in turn
    Clock::time_point turnStart;
    const int total = 2 * cfg.conns;
    std::atomic<bool> over{false};
    auto stopAll = [&] {
        over = true;
        loops.stop();
    };
    auto startTurn = [&](int g) {
        turn = g;
        turnStart = Clock::now();
        for (std::size_t i = 0; i < groups[g].conns.size(); ++i)
            asio::post(loops[i], [c = groups[g].conns[i], first = !groups[g].started] {
                if (first) return c->start();
                c->resume();
            });
        groups[g].started = true;
    };
    auto endOfChunk = [&] {
        if (++turnDone < cfg.conns) return;
        turnDone = 0;
        groups[turn].busy += std::chrono::duration<double>(Clock::now() - turnStart).count();
        if (done.load() == total) return stopAll();
        startTurn(1 - turn);
    };
    for (int g = 0; g < 2; ++g) {
        groups[g].stats.resize(loops.size());
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(g == 0 ? cfg.port : cfg.versus));
        for (int i = 0; i < cfg.conns; ++i) {
            const auto k = static_cast<std::size_t>(i);
            auto c = std::make_shared<Conn>(loops[k], cfg, groups[g].stats[k % loops.size()]);
            c->onReady = [&] {
                if (++ready == total) asio::post(loops[0], [&] { startTurn(0); });
            };
            c->onDone = [&] { ++done; };
            c->onChunk = endOfChunk;
            groups[g].conns.push_back(c);
            asio::post(loops[k], [c, ep] { c->open(ep); });
        }
    }
    loops.runFrom(1);
    asio::steady_timer limit(loops[0], std::chrono::seconds(600));
    limit.async_wait([&](error_code ec) {
        if (!ec) stopAll();
    });
    // A connection that fails ends without ending its turn, so the first
    // error ends the run.
    asio::steady_timer watch(loops[0]);
    std::function<void()> check = [&] {
        watch.expires_after(std::chrono::milliseconds(100));
        watch.async_wait([&](error_code ec) {
            if (ec || over) return;
            if (errorsOf(groups[0].stats) + errorsOf(groups[1].stats) > 0) return stopAll();
            check();
        });
    };
    check();
    loops[0].run();
    loops.join();
    // The --versus server's figures under the same names with "vs_" before.
    boost::json::object out{{"mode", "paired"}, {"conns", cfg.conns}, {"chunk", cfg.chunk}};
    const std::string prefix[2] = {"", "vs_"};
    for (int g = 0; g < 2; ++g) {
        const std::string& p = prefix[g];
        const Stats all = merged(groups[g].stats);
        out[p + "requests"] = all.us.size();
        out[p + "errors"] = all.errors;
        out[p + "rps"] = rounded(
            groups[g].busy > 0 ? static_cast<double>(all.us.size()) / groups[g].busy : 0.0, 0);
        out[p + "p50_us"] = rounded(percentile(all.us, 0.5));
        out[p + "p99_us"] = rounded(percentile(all.us, 0.99));
        if (all.errors) {
            out[p + "first_error"] = all.firstError;
            std::fprintf(stderr, "first error (%s server): %s\n", g == 0 ? "--port" : "--versus",
                         all.firstError.c_str());
        }
    }
    printLine(out);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    bool setupGiven = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            cfg.port = std::stoi(v);
        else if (k == "--conns")
            cfg.conns = std::stoi(v);
        else if (k == "--requests")
            cfg.requests = std::stol(v);
        else if (k == "--rate")
            cfg.rate = std::stod(v);
        else if (k == "--seconds")
            cfg.seconds = std::stod(v);
        else if (k == "--idle")
            cfg.idle = std::stoi(v);
        else if (k == "--hold")
            cfg.hold = std::stod(v);
        else if (k == "--threads")
            cfg.threads = std::stoi(v);
        else if (k == "--versus")
            cfg.versus = std::stoi(v);
        else if (k == "--chunk")
            cfg.chunk = std::max(1L, std::stol(v));
        else if (k == "--method")
            cfg.method = v;
        else if (k == "--args")
            cfg.args = v;
        else if (k == "--expect")
            cfg.expect = v;
        else if (k == "--setup") {
            // The first one replaces the default; each one after adds a step.
            if (!setupGiven) cfg.setup.clear();
            setupGiven = true;
            if (v != "none") cfg.setup.emplace_back(v, argv[i + 2]), ++i;
        }
    }
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    if (cfg.versus > 0) return paired(cfg);
    Loops loops(clientThreads(cfg));
    std::vector<Stats> stats(loops.size());
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(cfg.port));

    std::atomic<int> done{0}, opened{0}, ready{0};
    const int total = cfg.idle > 0 ? cfg.idle : cfg.conns;
    std::vector<std::shared_ptr<Conn>> conns;
    loops.runFrom(0);

    const auto t0 = Clock::now();
    // Opens at most this many handshakes at a time, so as not to overflow the backlog.
    std::atomic<int> inFlight{0};
    const int window = 256;
    for (int i = 0; i < total; ++i) {
        while (inFlight.load() >= window)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto k = static_cast<std::size_t>(i);
        auto& ioc = loops[k];
        auto c = std::make_shared<Conn>(ioc, cfg, stats[k % loops.size()]);
        c->onOpen = [&] {
            --inFlight;
            ++opened;
        };
        if (cfg.idle == 0) {
            c->onDone = [&] { ++done; };
            c->onReady = [&] { ++ready; };
        }
        ++inFlight;
        asio::post(ioc, [c, ep] { c->open(ep); });
        conns.push_back(c);
    }
    if (cfg.idle > 0) {
        while (opened.load() < total) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (errorsOf(stats) > 0 || Clock::now() - t0 > std::chrono::seconds(60)) break;
        }
        const double admit = std::chrono::duration<double>(Clock::now() - t0).count();
        printLine({{"mode", "idle"},
                   {"idle", total},
                   {"opened", opened.load()},
                   {"errors", errorsOf(stats)},
                   {"admit_s", rounded(admit, 3)}});
        std::this_thread::sleep_for(std::chrono::duration<double>(cfg.hold));
    } else {
        // Every connection is open and set up before the first request goes.
        while (ready.load() + done.load() < total && Clock::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto started = Clock::now();
        for (std::size_t i = 0; i < conns.size(); ++i)
            asio::post(loops[i], [c = conns[i]] {
                if (!c->finished) c->start();
            });
        auto lastReport = Clock::now();
        while (done.load() < total) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (Clock::now() - lastReport > std::chrono::seconds(5)) {
                lastReport = Clock::now();
                std::fprintf(stderr, "  ... %d of %d connections done\n", done.load(), total);
            }
            if (Clock::now() - t0 > std::chrono::seconds(600)) break;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - started).count();
        const Stats all = merged(stats);
        boost::json::object out{
            {"mode", cfg.rate > 0 ? "open" : "closed"},
            {"conns", total},
            {"requests", all.us.size()},
            {"errors", all.errors},
            {"seconds", rounded(secs, 3)},
            {"rps", rounded(static_cast<double>(all.us.size()) / secs, 0)},
            {"p50_us", rounded(percentile(all.us, 0.5))},
            {"p90_us", rounded(percentile(all.us, 0.9))},
            {"p99_us", rounded(percentile(all.us, 0.99))},
            {"max_us", rounded(all.us.empty() ? 0 : all.us.back())},
        };
        if (cfg.rate > 0) out["rate"] = cfg.rate;
        if (all.errors) {
            out["first_error"] = all.firstError;
            std::fprintf(stderr, "first error: %s\n", all.firstError.c_str());
        }
        printLine(out);
    }
    loops.stop();
    loops.join();
    std::fflush(stdout);
    std::_Exit(0);
}
