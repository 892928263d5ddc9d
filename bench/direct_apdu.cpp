// The same APDU straight through pcsc-lite, for comparison with the service.
// Usage: direct_apdu [--pace-us PACE] COUNT   (one APDU every PACE microseconds;
//                                             also the processor time this
//                                             client spent per APDU)
//        direct_apdu --hold-card SECONDS PORT  (puts our virtual card in reader 0, whose
//                                               card port is PORT, meanwhile)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "pcsc/pcsc.h"
#include "vcard.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--hold-card") == 0) {
        if (argc != 4)
            return std::fprintf(stderr, "usage: direct_apdu --hold-card SECONDS PORT\n"), 2;
        corvane::test::VirtualCard card(std::atoi(argv[3]));
        if (!card.insert()) return std::fprintf(stderr, "no card inserted\n"), 1;
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    long pace = 0;
    if (argc > 2 && std::strcmp(argv[1], "--pace-us") == 0) {
        pace = std::atol(argv[2]);
        argv += 2;
        argc -= 2;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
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
    std::printf("direct count=%d p50=%.1fus p90=%.1fus p99=%.1fus cpu_per_call=%.1fus\n", count,
                us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100], cpu);
}
