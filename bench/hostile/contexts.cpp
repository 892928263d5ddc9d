// 250 clients attach reader "r" and wait for a card that does not come (the
// service watches reader 1; our card is in reader 0). Meanwhile a PC/SC
// context of our own must still get through; then all leave, and the time
// until pcscd's threads and the service's descriptors and threads are back is
// taken.
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <boost/json/array.hpp>

#include "frames.h"
#include "json_line.h"
#include "procfs.h"
#include "scenarios.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::hostile {

namespace {

// Our own context: one APDU to the card in reader 0. "ok..." or the failing
// call.
std::string ownApdu() {
    // The promise is shared with the detached thread because the PC/SC calls below may block for
    // longer than this function waits. After a timeout the thread can still be running, and its
    // late set_value must find the promise alive.
    auto result = std::make_shared<std::promise<std::string>>();
    auto fut = result->get_future();
    std::thread([result] {
        const auto t0 = Clock::now();
        auto ms = [&] {
            char b[32];
            std::snprintf(b, sizeof b, "%.1f ms", msSince(t0));
            return std::string(b);
        };
        auto fail = [&](const char* call, LONG rv) {
            return std::string(call) + ": " + pcsc_stringify_error(rv) + " after " + ms();
        };
        SCARDCONTEXT ctx = 0;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) return result->set_value(fail("SCardEstablishContext", rv));
        SCARDHANDLE card = 0;
        DWORD proto = 0;
        // Shared mode leaves room for other users of the card. Both protocols are offered, and
        // proto receives the one chosen, which decides the header passed to SCardTransmit.
        rv = SCardConnect(ctx, test::kReader0, SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto);
        if (rv != SCARD_S_SUCCESS) {
            SCardReleaseContext(ctx);
            return result->set_value(fail("SCardConnect", rv));
        }
        // A SELECT with no data and Le 00, so up to 256 bytes may come back; two more for the
        // status word make the 258 of resp.
        const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        BYTE resp[258];
        DWORD len = sizeof resp;
        rv = SCardTransmit(card, proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, apdu,
                           sizeof apdu, nullptr, resp, &len);
        std::string out;
        if (rv != SCARD_S_SUCCESS) {
            out = fail("SCardTransmit", rv);
        } else {
            // The status word is the last two bytes of the reply: one ending in 90 00 gives "ok,
            // SW 9000 in ...". Any status word counts as ok, since only the transport is tested; a
            // reply under two bytes shows 0000.
            char sw[16];
            std::snprintf(sw, sizeof sw, "%02X%02X", len >= 2 ? resp[len - 2] : 0,
                          len >= 2 ? resp[len - 1] : 0);
            out = std::string("ok, SW ") + sw + " in " + ms();
        }
        // A failed transmit comes through here too, so card and context are released before the
        // result is published.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
        result->set_value(out);
    }).detach();
    if (fut.wait_for(10s) != std::future_status::ready) return "no answer in 10 s";
    return fut.get();
}

}  // namespace

void contexts(const Args& args, Report& r) {
    const Service& svc = args.service;
    const int clients = args.count;
    test::VirtualCard card(args.cardPort);
    r.add("card_in_reader0", card.insert() ? "yes" : "no");
    std::this_thread::sleep_for(1s);
    // Recovery is judged against these three counts, so they must be read before the first client
    // connects.
    const long basePcscd = test::threadCount(args.pcscdPid), baseFds = fdCount(svc.pid),
               baseThreads = test::threadCount(svc.pid);
    r.add("base_pcscd_threads", basePcscd);
    r.add("base_fds", baseFds);
    r.add("base_threads", baseThreads);

    // The client coroutines write these states and this function polls them from its own thread,
    // hence the atomics. Zero means no answer yet, so each path of a coroutine that ends early has
    // to set both.
    struct Client {
        std::unique_ptr<Ws> ws;
        std::atomic<int> attach{0};  // 0 pending, 1 true, 2 false, 3 other
        std::atomic<int> wait{0};    // 0 open, 1 true, 2 false, 3 other, 4 connection ended
    };
    Loop loop;  // before the sockets on it, which go first
    // Sized once and never resized: the coroutines keep references to the elements, and atomics
    // cannot be moved.
    std::vector<Client> cs(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0}, connecting{0};
    // A plain string written by a coroutine, so it is read through loop.run below and not
    // directly.
    std::string firstFailure;
    // Compares the raw JSON text of the result, so an error answer without a result ("none") gives
    // 3.
    auto code = [](const std::string& res) { return res == "true" ? 1 : res == "false" ? 2 : 3; };
    const auto t0 = Clock::now();
    spawn(loop.ioc, [&]() -> awaitable<void> {
        co_await launch(clients, 64, connecting, [&](int i) {
            spawn(loop.ioc, [&, i]() -> awaitable<void> {
                Client& c = cs[static_cast<std::size_t>(i)];
                c.ws = std::make_unique<Ws>(loop.ioc.get_executor(), svc.endpoint());
                const std::string err = co_await c.ws->open();
                // Lowered before the error check, so a failed connection also stops counting as
                // connecting for launch.
                --connecting;
                if (!err.empty()) {
                    if (failed++ == 0) firstFailure = err;
                    // Without these two, a failed client would hold up the attach loop until its
                    // 30 s limit and be counted as an open wait.
                    c.attach = 3;
                    c.wait = 4;
                    co_return;
                }
                Frame f;
                error_code ec = co_await c.ws->send(test::rpc("a", "ConnectToReader", "[\"r\"]"));
                if (!ec) ec = co_await c.ws->next(f);
                c.attach = ec ? 3 : code(resultOf(f.payload));
                if (ec) {
                    c.wait = 4;
                    co_return;
                }
                ec = co_await c.ws->send(test::rpc("w", "WaitCardInsertion", "[\"r\"]"));
                if (!ec) ec = co_await c.ws->next(f);
                // Stays 0 for as long as the card wait is unanswered. It is set once, by the first
                // frame or error; what the loop below reads no longer changes it.
                c.wait = ec ? 4 : code(resultOf(f.payload));
                // Read on, so that a late frame or the end is seen.
                while (!ec) ec = co_await c.ws->next(f);
            });
        });
    });
    // Every attach answered, then the waits settled (no change for 1.5 s).
    auto count = [&](std::atomic<int> Client::*m, int v) {
        int n = 0;
        // The member pointer selects attach or wait, and each match adds 1.
        for (auto& c : cs) n += (c.*m).load() == v;
        return n;
    };
    while (count(&Client::attach, 0) > 0 && msSince(t0) < 30000) std::this_thread::sleep_for(20ms);
    // No count equals -1, so the first pass always records a value. Each later change restarts the
    // quiet period: if the last change is seen at 2.0 s, the loop ends at about 3.5 s. The 45 s
    // limit, measured from the launch, ends it even if the number keeps moving.
    int open = -1;
    for (auto last = Clock::now(); msSince(last) < 1500 && msSince(t0) < 45000;
         std::this_thread::sleep_for(50ms)) {
        const int now = count(&Client::wait, 0);
        if (now != open) open = now, last = Clock::now();
    }
    say("attached in " + std::to_string(static_cast<long>(msSince(t0))) + " ms; " +
        std::to_string(open) + " waits open");
    r.add("clients", clients);
    r.add("connect_failed", failed.load());
    loop.run([&] {
        if (failed) r.add("first_failure", firstFailure);
    });
    r.add("attach_true", count(&Client::attach, 1));
    r.add("attach_false", count(&Client::attach, 2));
    r.add("attach_other", count(&Client::attach, 3));
    r.add("attach_pending", count(&Client::attach, 0));
    r.add("wait_true", count(&Client::wait, 1));
    r.add("wait_false", count(&Client::wait, 2));
    r.add("wait_other", count(&Client::wait, 3));
    r.add("wait_ended", count(&Client::wait, 4));
    // The settled number from the loop above, not a new count.
    r.add("wait_open", open);
    r.add("hold_pcscd_threads", test::threadCount(args.pcscdPid));
    snapshot(svc, "hold_", r);
    say("own PC/SC context while they hold");
    // Has to run before the sockets are closed, while the waits are still pending. It blocks this
    // thread for about 10 s at most.
    r.add("own_apdu", ownApdu());

    // All leave at once (the sockets are closed, as when a browser goes).
    loop.run([&] {
        // Done on the loop because the coroutines use the same sockets there. Closing makes their
        // pending reads fail, which ends their read loops. A client whose coroutine never started
        // has no ws.
        for (auto& c : cs)
            if (c.ws) c.ws->close();
    });
    const auto closed = Clock::now();
    // One count followed back to its baseline. A negative backMs means it has not been back yet.
    struct Series {
        const char* name;
        long base;
        std::function<long()> read;
        boost::json::array values = {};
        double backMs = -1;
        long last = 0;
    };
    Series series[] = {
        {"pcscd_threads", basePcscd, [&] { return test::threadCount(args.pcscdPid); }},
        {"fds", baseFds, [&] { return fdCount(svc.pid); }},
        {"threads", baseThreads, [&] { return test::threadCount(svc.pid); }},
    };
    // Up to 51 samples, from 0 to 5 s. Sleeping until a time fixed from closed keeps slow reads
    // from adding up: after tick 3 the next sample is due at 400 ms, so the index in values times
    // 100 ms gives its nominal time.
    for (int tick = 0; tick <= 50; ++tick) {
        const double at = msSince(closed);
        bool allBack = true;
        for (auto& s : series) {
            s.last = s.read();
            s.values.push_back(s.last);
            // Only the first return is kept, and a count below the baseline qualifies. A later
            // rise does not clear it, so the end_ value can be above the base although a back_
            // time is reported.
            if (s.backMs < 0 && s.last <= s.base) s.backMs = at;
            allBack = allBack && s.backMs >= 0;
        }
        if (allBack) break;
        std::this_thread::sleep_until(closed + (tick + 1) * 100ms);
    }
    for (auto& s : series) {
        const std::string name = s.name;
        if (s.backMs < 0)
            r.add("back_" + name + "_ms", "not in 5 s");
        else
            r.add("back_" + name + "_ms", bench::rounded(s.backMs, 0));
        r.add("end_" + name, s.last);
        r.add("series_" + name, std::move(s.values));
    }
    // The coroutines refer to locals of this function, so the loop is stopped before they go out
    // of scope.
    loop.stop();
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
