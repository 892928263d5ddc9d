// Oversized request headers: a 70,000-byte value, a 70,000-byte name, and a
// handshake offering 12,000 subprotocols (~96 KB).
#include <cstdio>
#include <string>
#include <utility>

#include "json_line.h"
#include "scenarios.h"
#include "ws_client.h"

namespace corvane::hostile {

// Sends three complete but oversized requests one after another, each through an exchange of its
// own, and records the status, the time to the first byte, how the exchange and its writing ended,
// and whether the service was healthy afterwards. The health check sits inside the loop, so a
// failure can be tied to the case just sent.
void header(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    std::string protocols;
    for (int i = 0; i < 12000; ++i) {
        // Six characters a name and two a separator, which the first goes without: 12,000 * 6 +
        // 11,999 * 2 = 95,998 bytes.
        char b[16];
        std::snprintf(b, sizeof b, "%sp%05d", i ? ", " : "", i);
        protocols += b;
    }
    const std::pair<const char*, std::string> cases[] = {
        {"value",
         "GET /ws HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n"},
        {"name",
         "GET /ws HTTP/1.1\r\nHost: localhost\r\n" + std::string(70000, 'N') + ": v\r\n\r\n"},
        {"protocols", test::upgradeRequest({{"Sec-WebSocket-Protocol", protocols}})},
    };
    for (auto& [name, bytes] : cases) {
        say(std::string(name) + ": " + std::to_string(bytes.size()) + " bytes");
        const Exchanged x = exchange(svc.endpoint(), bytes, 5000ms);
        const std::string k = name;
        r.add(k + "_bytes", bytes.size());
        r.add(k + "_status", statusLine(x));
        r.add(k + "_reply_ms", bench::rounded(x.firstByteMs));
        r.add(k + "_end", x.end);
        r.add(k + "_write", x.writeEnd);
        r.add(k + "_health_after", healthy(svc) ? "yes" : "no");
    }
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
