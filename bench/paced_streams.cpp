// Several real-mode connections at once, each on a thread of its own sending
// one APDU every PACE microseconds, in phases that the driver asks for on
// standard input. The connections stay open from one phase to the next, so a
// phase's figures and another's are of the same connections. Latency is
// counted from the scheduled send: an answer that comes late makes the next
// ones late too, and they count.
//
// Usage: paced_streams PORT CONNS PACE_US [EXPECT]
//   Each connection attaches the service's reader under an alias of its own
//   (ConnectToReader, then ConnectToCard); then {"ready":true,...} is printed.
//   Each line "SECONDS LABEL" on standard input runs a phase of that length on
//   every connection, their schedules spread over one pace, and prints its
//   figures, one entry a connection in each array:
//   {"label","seconds","count":[],"p50_us":[],"p99_us":[],"max_us":[],"errors"}.
//   Every answer must be {"id":…,"method":"","args":null,"result":EXPECT}
//   (by default "kAA=", the 90 00 of our virtual card). The end of the input
//   ends the program.
// Progress and failures go to standard error.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json_line.h"
#include "stats.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvane::bench::percentile;
using corvane::bench::rounded;

namespace {

struct Stream {
    explicit Stream(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    std::string alias;
    long nextId = 0;
    bool broken = false;
    std::vector<double> us;
    long errors = 0;
    std::string firstError;

    std::string call(const std::string& id, const std::string& method, const std::string& args) {
        const std::string req =
            "{\"id\":\"" + id + "\",\"method\":\"" + method + "\",\"args\":" + args + "}";
        ws.write(asio::buffer(req));
        buf.clear();
        ws.read(buf);
        return beast::buffers_to_string(buf.data());
    }
    void fail(const std::string& what) {
        if (errors++ == 0) firstError = what;
    }
};

// What the main thread hands the streams: the phase to run.
struct Phases {
    std::mutex m;
    std::condition_variable cv;
    int generation = 0;
    int finished = 0;
    bool quit = false;
    Clock::time_point start, end;
};

void run(Stream& s, Phases& ph, std::chrono::nanoseconds offset, std::chrono::microseconds pace,
         const std::string& expect) {
    int seen = 0;
    for (;;) {
        Clock::time_point start, end;
        {
            std::unique_lock lock(ph.m);
            ph.cv.wait(lock, [&] { return ph.quit || ph.generation != seen; });
            if (ph.quit) return;
            seen = ph.generation;
            start = ph.start;
            end = ph.end;
        }
        s.us.clear();
        s.errors = 0;
        s.firstError.clear();
        if (s.broken) s.fail("the connection was lost in an earlier phase");
        for (auto next = start + offset; !s.broken && next < end; next += pace) {
            std::this_thread::sleep_until(next);
            const std::string id = std::to_string(s.nextId++);
            try {
                const std::string got =
                    s.call(id, "SendRawCmd", "[\"" + s.alias + "\",0,[0,164,4,0,0]]");
                s.us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - next).count());
                if (got != "{\"id\":\"" + id +
                               "\",\"method\":\"\",\"args\":null,\"result\":" + expect + "}")
                    s.fail("answer " + got);
            } catch (const std::exception& e) {
                s.broken = true;
                s.fail(std::string("connection: ") + e.what());
            }
        }
        {
            std::lock_guard lock(ph.m);
            ++ph.finished;
        }
        ph.cv.notify_all();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return std::fprintf(stderr, "usage: %s PORT CONNS PACE_US [EXPECT]\n", argv[0]), 2;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int conns = std::max(1, std::atoi(argv[2]));
    const std::chrono::microseconds pace(std::max(1L, std::atol(argv[3])));
    const std::string expect = argc > 4 ? argv[4] : "\"kAA=\"";

    asio::io_context ioc;  // never run: every call here is synchronous
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < conns; ++i) {
        auto s = std::make_unique<Stream>(ioc);
        s->alias = "card" + std::to_string(i);
        try {
            s->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
            s->ws.next_layer().set_option(tcp::no_delay(true));
            s->ws.handshake("localhost", "/ws");
            s->ws.text(true);
            for (const char* method : {"ConnectToReader", "ConnectToCard"}) {
                const std::string got = s->call("setup", method, "[\"" + s->alias + "\"]");
                if (got.find("\"result\":true") == std::string::npos) {
                    std::fprintf(stderr, "connection %d: %s answered %s\n", i, method, got.c_str());
                    return 1;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "connection %d: %s\n", i, e.what());
            return 1;
        }
        streams.push_back(std::move(s));
    }

    Phases ph;
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
        threads.emplace_back(run, std::ref(*streams[static_cast<std::size_t>(i)]), std::ref(ph),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(pace) * i / conns,
                             pace, std::cref(expect));
    corvane::bench::printLine({{"ready", true}, {"conns", conns}, {"pace_us", pace.count()}});

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        double seconds = 0;
        std::string label;
        in >> seconds;
        std::getline(in >> std::ws, label);
        if (seconds <= 0) continue;
        {
            std::lock_guard lock(ph.m);
            ph.start = Clock::now() + std::chrono::milliseconds(20);
            ph.end = ph.start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
            ph.finished = 0;
            ++ph.generation;
        }
        ph.cv.notify_all();
        {
            std::unique_lock lock(ph.m);
            ph.cv.wait(lock, [&] { return ph.finished == conns; });
        }
        boost::json::array count, p50, p99, max;
        long errors = 0;
        std::string firstError;
        for (auto& s : streams) {
            std::sort(s->us.begin(), s->us.end());
            count.push_back(static_cast<long>(s->us.size()));
            p50.push_back(rounded(percentile(s->us, 0.5)));
            p99.push_back(rounded(percentile(s->us, 0.99)));
            max.push_back(rounded(s->us.empty() ? 0 : s->us.back()));
            errors += s->errors;
            if (firstError.empty()) firstError = s->firstError;
        }
        boost::json::object out{{"label", label},  {"seconds", seconds}, {"count", count},
                                {"p50_us", p50},   {"p99_us", p99},      {"max_us", max},
                                {"errors", errors}};
        if (errors) {
            out["first_error"] = firstError;
            std::fprintf(stderr, "%s: first error: %s\n", label.c_str(), firstError.c_str());
        }
        corvane::bench::printLine(out);
    }
    {
        std::lock_guard lock(ph.m);
        ph.quit = true;
    }
    ph.cv.notify_all();
    for (auto& t : threads) t.join();
}
