// Round-trip times of one RPC over one WebSocket connection, closed loop or
// one call every PACE microseconds; with --cpu-pid, also the processor time
// that process spent per call meanwhile (and with RTT_THREADS set in the
// environment, which of its threads spent it).
// Usage: rtt [--pace-us PACE] [--cpu-pid PID] PORT COUNT METHOD ARGS_JSON [SETUP_METHOD SETUP_ARGS
// ...]
// Prints one JSON object on standard output; the setup answers go to standard
// error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cpu_time.h"
#include "json_line.h"
#include "stats.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using corvane::bench::percentile;
using corvane::bench::rounded;

int main(int argc, char** argv) {
    long pace = 0;
    pid_t cpuPid = 0;
    // Each option takes two arguments, and dropping both shifts argv so that PORT ends up as
    // argv[1] whichever options were given.
    while (argc > 2 && std::strncmp(argv[1], "--", 2) == 0) {
        if (std::strcmp(argv[1], "--pace-us") == 0) pace = std::atol(argv[2]);
        if (std::strcmp(argv[1], "--cpu-pid") == 0) cpuPid = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: rtt [--pace-us N] [--cpu-pid PID] PORT COUNT METHOD ARGS "
                     "[SETUP_METHOD SETUP_ARGS]...\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    // At least one call, since the results divide by count and read us.back(); atoi gives 0 for
    // text without a number.
    const int count = std::max(1, std::atoi(argv[2]));
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // Without this, small requests could be held back until earlier data is acknowledged, and the
    // wait would show up in the times.
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("localhost", "/ws");
    ws.text(true);
    boost::beast::flat_buffer buf;
    // Pastes args in unquoted and unescaped, so it must already be JSON. The next message to
    // arrive counts as the answer, without a look at its id.
    auto call = [&](const std::string& method, const std::string& args, int id) {
        std::string req = "{\"id\":\"" + std::to_string(id) + "\",\"method\":\"" + method +
                          "\",\"args\":" + args + "}";
        ws.write(asio::buffer(req));
        // Reading appends to the buffer, so the previous answer has to go first.
        buf.clear();
        ws.read(buf);
        return boost::beast::buffers_to_string(buf.data());
    };
    for (int i = 5; i + 1 < argc; i += 2)
        std::fprintf(stderr, "setup: %s\n", call(argv[i], argv[i + 1], -1).c_str());
    std::string first = call(argv[3], argv[4], 0);
    std::fprintf(stderr, "first answer: %s\n", first.c_str());
    // A tenth of the run, at most 1000 calls: 500 gives 50, 50000 gives 1000, and fewer than 10
    // gives none.
    for (int i = 0; i < std::min(count / 10, 1000); ++i) call(argv[3], argv[4], i);  // warm-up
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    const double cpu0 = cpuPid ? cpuMicros(cpuPid) : 0;
    const auto threads0 = cpuPid ? threadTimes(cpuPid) : std::map<std::string, ThreadTime>{};
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (pace > 0) {
            // The schedule advances from the previous slot, not from the present time, so one slow
            // call does not shift the later ones; overdue calls follow at once until the schedule
            // is caught up.
            next += std::chrono::microseconds(pace);
            std::this_thread::sleep_until(next);
        }
        auto t0 = std::chrono::steady_clock::now();
        call(argv[3], argv[4], i);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    const double cpu = cpuPid ? (cpuMicros(cpuPid) - cpu0) / count : 0;
    std::sort(us.begin(), us.end());
    boost::json::object out{
        {"count", count},
        {"pace_us", pace},
        {"p50_us", rounded(percentile(us, 0.5))},
        {"p90_us", rounded(percentile(us, 0.9))},
        {"p99_us", rounded(percentile(us, 0.99))},
        {"max_us", rounded(us.back())},
    };
    if (cpuPid) out["cpu_per_call_us"] = rounded(cpu);
    if (cpuPid && std::getenv("RTT_THREADS")) {
        // Which threads the calls cost, and how often each was woken per call.
        boost::json::array threads;
        for (const auto& [tid, t] : threadTimes(cpuPid)) {
            auto it = threads0.find(tid);
            // A thread absent from the first reading counts from zero.
            const ThreadTime before = it == threads0.end() ? ThreadTime{} : it->second;
            const double perCall = (t.us - before.us) / count;
            if (perCall >= 0.5)
                threads.push_back(boost::json::object{
                    {"tid", tid},
                    {"us_per_call", rounded(perCall)},
                    {"switches_per_call",
                     rounded(static_cast<double>(t.switches - before.switches) / count, 2)},
                });
        }
        out["threads"] = std::move(threads);
    }
    corvane::bench::printLine(out);
}
