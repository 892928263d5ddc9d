// A card type with a new line, a forged time stamp and a terminal escape:
// the log must keep it on one line of its own, the escape as text.
#include <string>

#include "frames.h"
#include "scenarios.h"
#include "ws_client.h"

namespace corvane::hostile {

void logInjection(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    // Taken before the connection, so that only what is logged from here on is searched.
    const std::uintmax_t logAt = logSize(svc);
    asio::io_context ioc;
    Ws ws(ioc.get_executor(), svc.endpoint());
    std::string attach = "none", set = "none";
    spawn(ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            attach = err;
            co_return;
        }
        Frame f;
        error_code ec = co_await ws.send(test::rpc("1", "ConnectToReader", "[\"r\"]"));
        if (!ec) ec = co_await ws.next(f);
        attach = outcome(ec, f);
        if (ec) co_return;
        ec = co_await ws.send(test::rpc("2", "SetCardType",
                                        R"(["r","x\n2026/01/01 00:00:00 forged line\u001b[31m"])"));
        if (!ec) ec = co_await ws.next(f);
        set = ec ? endName(ec) : f.payload;
    });
    // The client runs on this thread; this returns early once the coroutine has ended.
    ioc.run_for(5s);
    ws.close();
    std::this_thread::sleep_for(300ms);
    const auto lines = logLinesFrom(svc, logAt);
    int forged = 0;
    bool esc = false;
    std::string line;
    for (auto& l : lines) {
        // Counts only lines that begin with the forged date: kept within the card type's line it
        // adds 0, split off by a real new line it adds 1.
        forged += l.rfind("2026/01/01", 0) == 0;
        // Looks for the raw ESC byte; an escape written out as text does not match.
        esc = esc || l.find('\x1b') != std::string::npos;
        if (l.find("Card type set to") != std::string::npos) line = l;
    }
    r.add("attach", attach);
    r.add("set_answer", set);
    r.add("log_lines", lines.size());
    r.add("lines_starting_2026_01_01", forged);
    r.add("esc_in_log", esc ? "yes" : "no");
    r.add("logged", line.empty() ? std::string("none") : line);
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
