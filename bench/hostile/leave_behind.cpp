// Clients that go while their sessions cannot see it, on the real pcscd with
// our card in reader 0. First 32 attach the reader, wait for the card's
// removal without a time limit and queue four requests behind the wait; then
// 40 ask for the card while another program (this one, through pcsc-lite)
// holds a transaction on it. Each time they all go, half with a FIN and half
// with an RST, and the time is taken until the service counts no client and
// until its threads are back (in the second round, from the transaction's
// end: the calls return only then); a new client attaches the reader
// meanwhile.
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include "frames.h"
#include "json_line.h"
#include "procfs.h"
#include "scenarios.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::hostile {

namespace {

constexpr int kWaiters = 32;
constexpr int kCallers = 40;
constexpr auto kBound = 5s;  // how long anything is waited for

// A PC/SC call on a thread of its own, so that one that does not come back
// is not waited for; nullopt then.
std::optional<LONG> within(std::function<LONG()> call, std::chrono::seconds limit = 10s) {
    auto result = std::make_shared<std::promise<LONG>>();
    auto fut = result->get_future();
    std::thread([result, call = std::move(call)] { result->set_value(call()); }).detach();
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
}

std::string pcscText(const std::optional<LONG>& rv) {
    if (!rv) return "no answer in 10 s";
    return *rv == SCARD_S_SUCCESS ? "ok" : pcsc_stringify_error(*rv);
}

// Another program of the workstation, with a transaction on the card. What
// its calls use lives as long as the last of them, which may come back late.
struct Holder {
    struct Handles {
        SCARDCONTEXT ctx = 0;
        SCARDHANDLE card = 0;
    };
    std::shared_ptr<Handles> h = std::make_shared<Handles>();

    std::string begin() {
        auto rv = within([h = h] {
            return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &h->ctx);
        });
        if (rv != SCARD_S_SUCCESS) return "SCardEstablishContext: " + pcscText(rv);
        rv = within([h = h] {
            DWORD proto = 0;
            return SCardConnect(h->ctx, test::kReader0, SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h->card, &proto);
        });
        if (rv != SCARD_S_SUCCESS) return "SCardConnect: " + pcscText(rv);
        rv = within([h = h] { return SCardBeginTransaction(h->card); });
        return rv == SCARD_S_SUCCESS ? "ok" : "SCardBeginTransaction: " + pcscText(rv);
    }
    std::string end() {
        const auto rv = within([h = h] { return SCardEndTransaction(h->card, SCARD_LEAVE_CARD); });
        within([h = h] { return SCardDisconnect(h->card, SCARD_LEAVE_CARD); });
        within([h = h] { return SCardReleaseContext(h->ctx); });
        return pcscText(rv);
    }
};

// /info's client count, or -1 without an answer.
long clientCount(const Service& s) {
    const std::string body = test::httpRequest(s.port, "GET", "/info").body;
    const std::size_t at = body.find("\"clientCount\":");
    return at == std::string::npos ? -1 : std::atol(body.c_str() + at + 14);
}

// A client going: with a FIN, or with an RST (no linger).
void leave(Ws& ws, bool reset) {
    error_code ec;
    if (reset) {
        linger l{1, 0};
        setsockopt(ws.sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ws.sock.close(ec);
}

// A new client attaches reader 0: under key, "yes" or why not, and the time
// it took (key_ms).
void attachNow(const Service& svc, const std::string& key, Report& r) {
    asio::io_context ioc;
    Ws ws(ioc.get_executor(), svc.endpoint());
    std::string got = "no answer in 5 s";
    const auto t0 = Clock::now();
    double ms = -1;
    spawn(ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            got = err;
            co_return;
        }
        Frame f;
        error_code ec = co_await ws.send(
            test::rpc("n", "AttachReader", std::string("[\"n\",\"") + test::kReader0 + "\"]"));
        if (!ec) ec = co_await ws.next(f);
        got = ec ? endName(ec) : resultOf(f.payload);
        ms = msSince(t0);
    });
    ioc.run_for(kBound);
    ws.close();
    if (key.empty()) return;
    r.add(key, got == "true" ? std::string("yes") : "no: " + got);
    r.add(key + "_ms", bench::rounded(ms, 1));
}

struct Client {
    std::unique_ptr<Ws> ws;
    std::atomic<int> attached{0};  // 0 pending, 1 true, 2 anything else
    std::string last;              // the last answer after the attach
    std::atomic<int> answers{0};   // after the attach
};

// Each client attaches reader 0 and sends then (frames); they read on until
// they are closed.
void start(Loop& loop, const Service& svc, std::vector<Client>& cs, const std::string& then) {
    for (auto& c : cs) {
        c.ws = std::make_unique<Ws>(loop.ioc.get_executor(), svc.endpoint());
        spawn(loop.ioc, [&c, then]() -> awaitable<void> {
            const std::string err = co_await c.ws->open();
            if (!err.empty()) {
                c.attached = 2;
                co_return;
            }
            Frame f;
            error_code ec = co_await c.ws->send(
                test::rpc("a", "AttachReader", std::string("[\"r\",\"") + test::kReader0 + "\"]"));
            if (!ec) ec = co_await c.ws->next(f);
            c.attached = !ec && resultOf(f.payload) == "true" ? 1 : 2;
            if (ec || c.attached != 1) co_return;
            ec = co_await c.ws->write(then);
            while (!ec) {
                ec = co_await c.ws->next(f);
                if (!ec) {
                    c.last = resultOf(f.payload);
                    ++c.answers;
                }
            }
        });
    }
    for (auto t0 = Clock::now(); msSince(t0) < 10000; std::this_thread::sleep_for(10ms)) {
        int pending = 0;
        for (auto& c : cs) pending += c.attached == 0;
        if (pending == 0) break;
    }
    // What the service reads of the rest, it has read by now.
    std::this_thread::sleep_for(500ms);
}

// How long after `from` cond held first, polled every 10 ms up to 5 s; the
// figure, or "not in 5 s".
boost::json::value timeUntil(Clock::time_point from, const std::function<bool()>& cond) {
    while (!cond()) {
        if (msSince(from) > 5000) return boost::json::value("not in 5 s");
        std::this_thread::sleep_for(10ms);
    }
    return boost::json::value(bench::rounded(msSince(from), 0));
}

}  // namespace

void leaveBehind(const Args& args, Report& r) {
    const Service& svc = args.service;
    test::VirtualCard card(args.cardPort);
    r.add("card_in_reader0", card.insert() ? "yes" : "no");
    // The first client starts what the service keeps for every one.
    attachNow(svc, "", r);
    std::this_thread::sleep_for(500ms);
    const int baseThreads = test::threadCount(svc.pid);
    r.add("base_threads", baseThreads);
    auto threadsBack = [&] { return test::threadCount(svc.pid) <= baseThreads; };
    auto noClient = [&] { return clientCount(svc) == 0; };

    // Round 1: a wait without a time limit, four requests behind it.
    {
        std::string then = frame(0x1, true, test::rpc("w", "WaitCardRemoval", "[\"r\"]"));
        for (int i = 0; i < 4; ++i) then += frame(0x1, true, test::rpc("e", "GetLastError", "[]"));
        Loop loop;
        std::vector<Client> cs(kWaiters);
        start(loop, svc, cs, then);
        int attached = 0, answered = 0;
        for (auto& c : cs) {
            attached += c.attached == 1;
            answered += c.answers > 0;
        }
        r.add("r1_attached", attached);
        r.add("r1_answered_after", answered);
        r.add("r1_clients_holding", clientCount(svc));
        r.add("r1_threads_holding", test::threadCount(svc.pid));
        loop.run([&] {
            for (std::size_t i = 0; i < cs.size(); ++i)
                if (cs[i].ws) leave(*cs[i].ws, i % 2 == 1);
        });
        const auto gone = Clock::now();
        r.add("r1_no_client_ms", timeUntil(gone, noClient));
        r.add("r1_threads_back_ms", timeUntil(gone, threadsBack));
        r.add("r1_threads_end", test::threadCount(svc.pid));
        attachNow(svc, "r1_new_attach", r);
        loop.stop();
    }
    // Its own thread ends with the new client.
    timeUntil(Clock::now(), threadsBack);

    // Round 2: card calls stuck behind another program's transaction.
    {
        const std::uintmax_t logAt = logSize(svc);
        Holder holder;
        r.add("r2_transaction", holder.begin());
        Loop loop;
        std::vector<Client> cs(kCallers);
        start(loop, svc, cs, frame(0x1, true, test::rpc("c", "ConnectToCard", "[\"r\"]")));
        int attached = 0, refused = 0, stuck = 0;
        loop.run([&] {
            for (auto& c : cs) {
                attached += c.attached == 1;
                refused += c.answers > 0 && c.last == "false";
                stuck += c.attached == 1 && c.answers == 0;
            }
        });
        r.add("r2_attached", attached);
        r.add("r2_refused", refused);
        r.add("r2_stuck", stuck);
        r.add("r2_clients_holding", clientCount(svc));
        r.add("r2_threads_holding", test::threadCount(svc.pid));
        loop.run([&] {
            for (std::size_t i = 0; i < cs.size(); ++i)
                if (cs[i].ws) leave(*cs[i].ws, i % 2 == 1);
        });
        const auto gone = Clock::now();
        r.add("r2_no_client_ms", timeUntil(gone, noClient));
        r.add("r2_threads_at_no_client", test::threadCount(svc.pid));
        // While the transaction still holds their calls.
        attachNow(svc, "r2_new_attach", r);
        std::this_thread::sleep_for(300ms);
        // By session: a session written off twice in the log counts once.
        std::set<std::string> writtenOff, keptCounted;
        int writtenOffLines = 0;
        for (const auto& l : logLinesFrom(svc, logAt)) {
            const std::string who = l.substr(0, l.find(']') + 1);
            if (l.find("Client gone during a card call; its PC/SC context is written off") !=
                std::string::npos) {
                writtenOff.insert(who.substr(std::min<std::size_t>(20, who.size())));
                ++writtenOffLines;
            }
            if (l.find("Client gone during a card call; too many") != std::string::npos)
                keptCounted.insert(who.substr(std::min<std::size_t>(20, who.size())));
        }
        r.add("r2_written_off", writtenOff.size());
        r.add("r2_written_off_lines", writtenOffLines);
        r.add("r2_still_counted", keptCounted.size());
        r.add("r2_end_transaction", holder.end());
        const auto ended = Clock::now();
        r.add("r2_threads_back_ms", timeUntil(ended, threadsBack));
        r.add("r2_threads_end", test::threadCount(svc.pid));
        attachNow(svc, "r2_new_attach_after", r);
        loop.stop();
    }
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
