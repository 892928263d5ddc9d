// The first fragment of a message, then pongs every 5 s and nothing else:
// when does the service give up on the message?
#include <string>

#include "frames.h"
#include "json_line.h"
#include "scenarios.h"

namespace corvane::hostile {

// Two coroutines share one connection, one reading and one sending pongs; both run on this thread
// inside run_for, so the locals they capture need no lock.
void pongFragments(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    asio::io_context ioc;
    Ws ws(ioc.get_executor(), svc.endpoint());
    std::string end = "open after 90 s";
    double endS = -1, closeFrameS = -1;
    unsigned code = 0;
    int pongs = 0;
    const auto t0 = Clock::now();
    spawn(ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            end = err;
            ioc.stop();
            co_return;
        }
        // The false leaves the message unfinished, and its JSON is cut short as well; control
        // frames such as pongs may come between fragments.
        error_code ec = co_await ws.write(
            frame(0x1, false, "{\"id\":\"p\",\"method\":\"GetChipIdentifier\",\"args\":["));
        spawn(ioc, [&]() -> awaitable<void> {
            Frame f;
            for (;;) {
                error_code rec = co_await ws.next(f);
                if (rec) {
                    end = endName(rec);
                    endS = msSince(t0) / 1000;
                    break;
                }
                // Only the first close frame is timed; reading goes on, since the connection
                // itself may end later, and the two times are reported apart.
                if (f.opcode == 0x8 && closeFrameS < 0) {
                    code = f.closeCode();
                    closeFrameS = msSince(t0) / 1000;
                    say("close frame " + std::to_string(code) + " after " +
                        std::to_string(static_cast<long>(closeFrameS)) + " s");
                }
            }
            // Ends run_for before its 90 s, even while the pong loop is asleep.
            ioc.stop();
        });
        while (!ec) {
            co_await sleepFor(5s);
            ec = co_await ws.write(frame(0xA, true, ""));
            // Counts only pongs written: one at 5 s, one at 10 s and so on, some 17 in a full run.
            if (!ec) ++pongs;
        }
    });
    ioc.run_for(90s);
    r.add("end", end);
    if (endS < 0)
        r.add("closed_after_s", "not in 90 s");
    else
        r.add("closed_after_s", bench::rounded(endS));
    if (closeFrameS < 0)
        r.add("close_frame_after_s", "none");
    else
        r.add("close_frame_after_s", bench::rounded(closeFrameS));
    if (code)
        r.add("close_code", code);
    else
        r.add("close_code", "none");
    r.add("pongs_sent", pongs);
    r.add("pings_seen", ws.pings);
    // Closed first, so that the service can drop this connection's descriptor while afterRelease
    // waits.
    ws.close();
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
