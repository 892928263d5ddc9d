// Readers through the PC/SC service. The connection's calls run on its PC/SC
// worker, each wait on a worker of its own; everything below run() is on one
// of them.
#include <algorithm>
#include <chrono>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "pcsc/pcsc.h"
#include "pcsc/worker.h"
#include "readers/apdu.h"
#include "readers/backend.h"
#include "readers/client.h"
#include "readers/listing.h"
#include "readers/monitor.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace {

namespace asio = boost::asio;
using logfmt::quote;
using logfmt::text;

// A connection with a thread of its own makes its calls there, at once.
bool atOnceReal(const Client& c, Runs runs) {
    return runs == Runs::Table || runs == Runs::OnArrival || (runs == Runs::Pcsc && c.ownsContext);
}

// Runs fn on the worker's thread and resumes the caller on ex with its result.
// A plain function, not a coroutine: the call travels as an argument of the
// operation, which keeps the I/O thread's loop counting it as work until it
// is back.
auto onWorker(pcsc::Worker& w, asio::any_io_executor ex, std::function<rpc::Result()> fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(rpc::Result)>(
        [&w](auto handler, asio::any_io_executor ex, std::function<rpc::Result()> fn) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            w.post([work = asio::make_work_guard(ex), h, fn = std::move(fn)]() mutable {
                auto r = std::make_shared<rpc::Result>(fn());
                fn = nullptr;
                asio::post(work.get_executor(), [h, r] { (std::move(*h))(std::move(*r)); });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(ex), std::move(fn));
}

// Resumes the caller on ex with the answer another thread gives later.
auto whenGiven(std::shared_ptr<LaterAnswer> later, asio::any_io_executor ex) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(rpc::Result)>(
        [](auto handler, std::shared_ptr<LaterAnswer> later, asio::any_io_executor ex) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            later->whenGiven([work = asio::make_work_guard(ex), h](rpc::Result r) mutable {
                auto answer = std::make_shared<rpc::Result>(std::move(r));
                asio::post(work.get_executor(),
                           [h, answer] { (std::move(*h))(std::move(*answer)); });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(later), std::move(ex));
}

asio::awaitable<rpc::Result> unavailable(Client& c, const Call& call) {
    c.failures.record(std::string(call.method), "PC/SC context limit reached");
    co_return call.unavailable;
}

// A call on a context of the SCard methods: chosen here, made on the
// context's worker (see ContextRoute).
asio::awaitable<rpc::Result> runOnContext(std::shared_ptr<Client> c, Call call) {
    ContextRoute route;
    if (!chooseRoute(*c, call, route)) co_return std::move(route.answer);
    if (route.later) {
        auto op = whenGiven(route.later, c->executor);
        rpc::Result r = co_await std::move(op);
        if (route.after) route.after();
        co_return r;
    }
    if (!route.worker) {
        // The context at home: its thread is this one.
        rpc::Result r;
        {
            ContextRoute::Scope scope(route);
            r = runHere(*c, call);
        }
        if (route.after) route.after();
        co_return r;
    }
    std::function<rpc::Result()> body = [c, &call, &route] {
        ContextRoute::Scope scope(route);
        return runHere(*c, call);
    };
    auto op = onWorker(*route.worker, c->executor, std::move(body));
    rpc::Result r = co_await std::move(op);
    if (route.after) route.after();
    co_return r;
}

asio::awaitable<rpc::Result> runReal(std::shared_ptr<Client> c, Call call) {
    if (atOnceReal(*c, call.runs)) co_return runHere(*c, call);
    if (call.runs == Runs::Context) {
        auto op = runOnContext(std::move(c), std::move(call));
        co_return co_await std::move(op);
    }
    std::unique_ptr<pcsc::Worker> own;
    pcsc::Worker* w = nullptr;
    if (call.runs == Runs::Wait) {
        // A wait has a context of its own, so that cancelling it ends only it.
        own = pcsc::Worker::start();
        if (!own) logContextLimit(c->deviceID);
        w = own.get();
    } else {
        w = c->threads.worker(c->deviceID);
    }
    if (!w) co_return co_await unavailable(*c, call);
    if (own) c->threads.setWait(std::move(own));
    // Calls whose arguments are objects are made outside the co_await
    // expression: GCC 12 gets the lifetime of such arguments wrong there.
    std::function<rpc::Result()> body = [c, &call] { return runHere(*c, call); };
    auto op = onWorker(*w, c->executor, std::move(body));
    rpc::Result r = co_await std::move(op);
    if (call.runs == Runs::Wait) c->threads.takeWait();
    co_return r;
}

pcsc::Status onContextReal(Client&, ContextCall fn, pcsc::Status* establishFailure) {
    pcsc::ThreadContext* w = pcsc::thisContext();
    if (!w) return pcsc::Status{static_cast<long>(SCARD_F_INTERNAL_ERROR)};
    return w->call(fn, establishFailure);
}

pcsc::ThreadContext& thread() {
    return *pcsc::thisContext();
}

std::optional<ReaderChoice> chooseReal(Client& c, const std::string* byName) {
    const std::string& id = c.deviceID;
    std::vector<std::string> names;
    if (!readerNames(c, names, false)) return std::nullopt;
    if (names.empty()) {
        logf("[{}] No PC/SC readers available", id);
        c.failed("No PC/SC readers available");
        return std::nullopt;
    }
    int64_t index = c.settings.readerIndexIn(names.size());
    if (byName) {
        auto it = std::find(names.begin(), names.end(), *byName);
        if (it == names.end()) {
            logf("[{}] Reader not present: {}", id, logfmt::quote(*byName));
            c.failed("Reader not present: " + logfmt::quote(*byName));
            return std::nullopt;
        }
        index = it - names.begin();
    }
    const std::string& name = names[static_cast<std::size_t>(index)];
    // Each name escaped and cut on its own, so that one long name hides no other.
    std::vector<std::string> shown;
    shown.reserve(names.size());
    for (const auto& n : names) shown.push_back(logfmt::escaped(n));
    logf("[{}] Available readers: {}, selecting index {}: {}", id, logfmt::list(shown), index,
         text(name));
    logf("[{}] Connected to PC/SC reader: {} (index {})", id, text(name), index);
    return ReaderChoice{name, index};
}

// A handle that can never reach its card again.
bool deadHandle(long code) {
    return code == static_cast<long>(SCARD_W_REMOVED_CARD) ||
           code == static_cast<long>(SCARD_W_RESET_CARD) ||
           code == static_cast<long>(SCARD_E_NO_SMARTCARD) ||
           code == static_cast<long>(SCARD_W_UNPOWERED_CARD) || pcsc::serviceGone(code);
}

bool openReal(Client& c, Reader& entry, const std::string& alias) {
    if (entry.scardCard.valid()) {
        // A handle whose card was removed or reset is dropped and opened anew.
        uint32_t state = 0;
        pcsc::Status st = entry.scardCard.state(state);
        if (!st.ok() && deadHandle(st.code)) {
            entry.scardCard.disconnect();
            entry.inTransaction = false;
        }
    }
    if (entry.scardCard.valid()) return true;
    CORVANE_DEBUG("connectToCard: establishing PC/SC connection to {} (device: {})", quote(alias),
                  quote(entry.DeviceName));
    pcsc::Card card;
    pcsc::Status st =
        c.onContext([&](const pcsc::Context& ctx) { return ctx.connect(entry.DeviceName, card); });
    if (!st.ok()) {
        logf("[{}] Failed to connect to card in reader {}: {}", c.deviceID, text(alias), st.text());
        CORVANE_DEBUG("connectToCard: PC/SC connection failed: {}", st.text());
        c.failed("Failed to connect to card in reader " + alias + ": " + st.text(), st);
        return false;
    }
    entry.scardCard = std::move(card);
    CORVANE_DEBUG("connectToCard: PC/SC connection successful, got card handle");
    logf("[{}] PC/SC card connected on {}", c.deviceID, text(alias));
    return true;
}

pcsc::Status releaseReal(Client&, Reader& entry) {
    entry.inTransaction = false;
    return entry.scardCard.disconnect();
}

// The handle stays open: only detaching the reader releases it.
void closeReal(Client&, Reader& entry) {
    if (entry.inTransaction && entry.scardCard.valid()) entry.scardCard.endTransaction();
    entry.inTransaction = false;
}

std::string transmitReal(Client& c, Reader& entry, const std::string& alias,
                         const boost::json::value& cmd) {
    const std::string& id = c.deviceID;
    if (!entry.scardCard.valid()) {
        // Without a card connection there is no card to answer: never make one up.
        logf("[{}] No card connection on reader: {}", id, text(alias));
        c.failed("No card connection on reader: " + alias);
        return "";
    }
    // Of the thread's, kept from one APDU to the next: no allocation each.
    thread_local std::vector<uint8_t> apdu, response;
    std::string err;
    logfmt::Hidden hidden;
    switch (parseApdu(cmd, apdu, err, hidden)) {
        case ApduParse::Ok:
            break;
        case ApduParse::Undecodable:
            logf("[{}] Failed to decode as base64 or hex: {}", id, err);
            CORVANE_DEBUG("sendRawCmd: neither base64 nor hex decode worked: {}", err);
            c.failed("Failed to decode as base64 or hex: " + err);
            return "";
        case ApduParse::WrongKind:
            logf("[{}] Invalid APDU format", id);
            CORVANE_DEBUG("sendRawCmd: invalid APDU format: {}", rpc::typeName(cmd));
            c.failed("Invalid APDU format");
            return "";
    }
    if (apdu.empty()) {
        logf("[{}] Received empty APDU, returning empty response", id);
        CORVANE_DEBUG("sendRawCmd: APDU is empty after parsing");
        c.failed("Received empty APDU");
        return "";
    }
    CORVANE_DEBUG("sendRawCmd: transmitting APDU to card, {} bytes: {}", apdu.size(),
                  logfmt::command(apdu, hidden));
    pcsc::Status st = entry.scardCard.transmit(apdu, response);
    if (!st.ok()) {
        logf("[{}] Failed to transmit APDU: {}", id, st.text());
        CORVANE_DEBUG("sendRawCmd: transmission failed: {}", st.text());
        c.failed("Failed to transmit APDU: " + st.text(), st);
        return "";
    }
    CORVANE_DEBUG("sendRawCmd: received response, {} bytes: {}", response.size(),
                  logfmt::hex(response));
    logf(FMT_COMPILE("[{}] SendRawCmd on reader: {}, APDU: {}, Response: {}"), id, text(alias),
         logfmt::command(apdu, hidden), logfmt::hex(response));
    std::string encoded = codec::base64Encode(response);
    CORVANE_DEBUG("sendRawCmd: returning base64-encoded response: {}", encoded);
    return encoded;
}

// ---- presence waits ---------------------------------------------------------

// One wait on the wait's own worker, and the lines it writes.
struct RealWait {
    Client& c;
    const WaitPlan& plan;
    pcsc::ThreadContext& w;
    pcsc::ReaderState state;

    uint32_t flag() const { return plan.insertion ? pcsc::kStatePresent : pcsc::kStateEmpty; }

    void errorLine(const pcsc::Status& st) {
        const char* what =
            plan.insertion ? "Error waiting for card: " : "Error waiting for card removal: ";
        logf("[{}] {}{}", c.deviceID, what, st.text());
        c.failed(what + st.text(), st);
    }

    bool detected() {
        if (plan.insertion)
            logf("[{}] \xE2\x9C\x85 Card DETECTED on reader: {} (EventState={})", c.deviceID,
                 text(plan.alias), state.eventState);
        else
            logf("[{}] \xE2\x9C\x85 Card REMOVED from reader: {} (EventState={})", c.deviceID,
                 text(plan.alias), state.eventState);
        return true;
    }

    bool timedOut(const char* line, const pcsc::Status& st = {}) {
        logf("[{}] Card {} wait timeout{}", c.deviceID, plan.insertion ? "insertion" : "removal",
             line);
        c.failed(fmt::format("Wait timed out after {} ms", plan.timeout), st);
        return false;
    }

    bool cancelled() {
        if (!w.cancelled()) return false;
        logf("[{}] Wait cancelled", c.deviceID);
        c.failed("Wait cancelled");
        return true;
    }

    // The state the reader is in now. False when no context can be had.
    bool initial() {
        logf("[{}] Getting initial reader state...", c.deviceID);
        pcsc::Status establishFailure;
        pcsc::Status st =
            w.call([&](const pcsc::Context& ctx) { return ctx.getStatusChange(state, 0); },
                   &establishFailure);
        if (!establishFailure.ok()) {
            errorLine(establishFailure);
            return false;
        }
        if (!st.ok() && st.code != pcsc::kTimeout)
            logf("[{}] Warning: failed to establish initial state: {}", c.deviceID, st.text());
        logf("[{}] Initial state: CurrentState={}, EventState={}", c.deviceID, state.currentState,
             state.eventState);
        return true;
    }

    // Until the reader shows the flag, the time limit passes, the wait is
    // cancelled or PC/SC fails. A time-out inside a wait without a limit is
    // retried.
    bool loop() {
        const int64_t waitTimeout = plan.timeout > 0 ? plan.timeout : -1;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (cancelled()) return false;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            if (plan.timeout > 0 && elapsed > plan.timeout)
                return timedOut(fmt::format(" after {} ms", plan.timeout).c_str());
            state.currentState = state.eventState;
            logf("[{}] Calling GetStatusChange with timeout={}, CurrentState={}...", c.deviceID,
                 waitTimeout, state.currentState);
            pcsc::Status st = w.call(
                [&](const pcsc::Context& ctx) { return ctx.getStatusChange(state, waitTimeout); });
            logf("[{}] GetStatusChange returned: err={}, EventState={}", c.deviceID,
                 logfmt::error(st.text()), state.eventState);
            if ((st.code == pcsc::kCancelled || w.cancelled()) && cancelled()) return false;
            if (state.eventState & flag()) return detected();
            if (st.code == pcsc::kTimeout && plan.timeout <= 0) {
                logf("[{}] Timeout on indefinite wait, retrying...", c.deviceID);
                continue;
            }
            if (st.code == pcsc::kTimeout) return timedOut(" expired", st);
            if (!st.ok()) {
                errorLine(st);
                return false;
            }
        }
    }
};

bool waitReal(Client& c, const WaitPlan& plan) {
    RealWait wait{c, plan, thread(), {}};
    wait.state.name = plan.deviceName;
    if (!wait.initial()) return false;
    // What the wait is for holds already: a card that is in the reader is
    // not waited for until it is taken out and put back.
    if (wait.state.eventState & wait.flag()) return wait.detected();
    return wait.loop();
}

Outcome attributeReal(Client&, Reader& entry, uint32_t id, std::vector<uint8_t>& out) {
    return called("Reading an attribute", entry, entry.scardCard.attribute(id, out));
}

bool simulateReal(const std::string&, bool) {
    return false;
}

}  // namespace

const Backend kPcscBackend{
    .atOnce = atOnceReal,
    .run = runReal,
    .onContext = onContextReal,
    .chooseReader = chooseReal,
    .openCard = openReal,
    .closeCard = closeReal,
    .releaseCard = releaseReal,
    .transmit = transmitReal,
    .waitForCard = waitReal,
    .attribute = attributeReal,
    .simulateCard = simulateReal,
    .startWatching = startMonitor,
    .stopWatching = stopMonitor,
};

}  // namespace corvane::readers
