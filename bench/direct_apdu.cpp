// The same APDU straight through pcsc-lite, for comparison with the service:
// COUNT APDUs to the card in reader 0, closed loop or one every PACE
// microseconds, with the processor time this client spent per APDU.
// Usage: direct_apdu [--pace-us PACE] COUNT
// Prints one JSON object on standard output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "cpu_time.h"
#include "json_line.h"
#include "pcsc/pcsc.h"
#include "stats.h"
#include "vcard.h"

using corvane::bench::percentile;
using corvane::bench::rounded;

int main(int argc, char** argv) {
    long pace = 0;
    if (argc > 2 && std::strcmp(argv[1], "--pace-us") == 0) {
        pace = std::atol(argv[2]);
        argv += 2;
        argc -= 2;
    }
    const int count = std::max(1, argc > 1 ? std::atoi(argv[1]) : 10000);
    corvane::pcsc::Context ctx;
    if (auto st = corvane::pcsc::Context::establish(ctx); !st.ok())
        return std::fprintf(stderr, "%s\n", st.text().c_str()), 1;
    corvane::pcsc::Card c;
    if (auto st = ctx.connect(corvane::test::kReader0, c); !st.ok())
        return std::fprintf(stderr, "%s\n", st.text().c_str()), 1;
    const std::vector<uint8_t> apdu{0x00, 0xA4, 0x04, 0x00, 0x00};
    std::vector<uint8_t> resp;
    for (int i = 0; i < count / 10; ++i) c.transmit(apdu, resp);
    std::vector<double> us;
    const double cpu0 = cpuMicros(getpid());
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (pace > 0) {
            next += std::chrono::microseconds(pace);
            std::this_thread::sleep_until(next);
        }
        auto t0 = std::chrono::steady_clock::now();
        if (auto st = c.transmit(apdu, resp); !st.ok())
            return std::fprintf(stderr, "%s\n", st.text().c_str()), 1;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    const double cpu = (cpuMicros(getpid()) - cpu0) / count;
    std::sort(us.begin(), us.end());
    corvane::bench::printLine({
        {"count", count},
        {"pace_us", pace},
        {"p50_us", rounded(percentile(us, 0.5))},
        {"p90_us", rounded(percentile(us, 0.9))},
        {"p99_us", rounded(percentile(us, 0.99))},
        {"max_us", rounded(us.back())},
        {"cpu_per_call_us", rounded(cpu)},
    });
}
