// The readers of a card script (-mock-cards): the handlers of real mode on
// simulated readers (sim_pcsc.h), every call on the I/O thread. A call that
// would wait in pcscd is tried, and tried again once the readers change, its
// time runs out or it is cancelled; meanwhile the I/O thread serves others.
#include <mutex>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/logfmt.h"
#include "readers/backend.h"
#include "readers/client.h"
#include "readers/contexts.h"
#include "readers/sim_pcsc.h"

namespace corvane::readers {

namespace {

namespace asio = boost::asio;
using logfmt::text;
using sim::Clock;

// A call that waits only on the reader table, or on nothing, is made at
// once; so is a card call while no handle holds a transaction, since only a
// transaction can hold it back.
bool atOnceScript(const Client&, Runs runs) {
    return runs == Runs::Table || runs == Runs::OnArrival ||
           (runs == Runs::Pcsc && !sim::anyTransaction());
}

// How a presence wait in flight is ended: CancelWait, or the connection's end.
struct WaitCancel {
    bool asked = false;
    std::shared_ptr<sim::Waker> waker;  // the wait's timer while it waits
    void cancel() {
        asked = true;
        if (waker) waker->wake();
    }
};

}  // namespace

asio::awaitable<rpc::Result> runSimulated(std::shared_ptr<Client> c, Call call) {
    if (call.runs == Runs::Table || call.runs == Runs::OnArrival) co_return runHere(*c, call);
    // An SCard call chooses its context once; each try runs on it.
    const bool routed = call.runs == Runs::Context;
    ContextRoute route;
    if (routed && !chooseRoute(*c, call, route)) co_return std::move(route.answer);
    const bool wait = call.runs == Runs::Wait;
    auto cancel = std::make_shared<WaitCancel>();
    if (wait) c->threads.setWaitCancel([cancel] { cancel->cancel(); });

    sim::Attempt attempt;
    std::size_t written = 0;  // lines of the first blocked try, written then
    bool first = true;
    rpc::Result r;
    for (;;) {
        const uint64_t seen = sim::generation();
        attempt.blocked = false;
        attempt.cancellable = false;
        attempt.until = Clock::time_point::max();
        attempt.cancelled = cancel->asked;
        Failure before = c->failures.get();
        LineCapture lines;
        {
            sim::Attempt::Scope scope(attempt);
            std::optional<ContextRoute::Scope> on;
            if (routed) on.emplace(route);
            r = runHere(*c, call);
        }
        lines.end();
        if (!attempt.blocked) {
            lines.write(written, lines.lines.size());
            break;
        }
        // What a try wrote before it had to wait is written once, at once;
        // every later try writes the same lines up to there again.
        if (first) {
            lines.write(0, attempt.linesBefore);
            written = attempt.linesBefore;
            first = false;
        }
        c->failures.restore(std::move(before));
        // The try ended its context's wait; the next one ends it again.
        if (routed && attempt.cancellable) route.context->waits->begun();
        if (cancel->asked) continue;
        if (!wait && c->threads.closed()) break;
        // A connection that goes wakes its call, which then ends; its answer
        // is dropped.
        auto woken = c->wakeOnClose.end();
        if (!wait)
            woken = c->wakeOnClose.insert(woken, [cancel] {
                if (cancel->waker) cancel->waker->wake();
            });
        auto op = sim::nextChange(c->executor, seen, attempt.until, cancel->waker);
        co_await std::move(op);
        if (!wait && !c->threads.closed()) c->wakeOnClose.erase(woken);
    }
    if (wait) c->threads.clearWaitCancel();
    if (routed && route.after) route.after();
    co_return r;
}

namespace {

pcsc::Status onContextScript(Client&, ContextCall fn, pcsc::Status*) {
    // The simulated readers answer every context alike.
    thread_local pcsc::Context ctx;
    if (!ctx.valid()) pcsc::Context::establish(ctx);
    return fn(ctx);
}

bool waitScript(Client& c, const WaitPlan& plan) {
    const std::string& id = c.deviceID;
    sim::Attempt* a = sim::Attempt::current();
    if (a && a->cancelled) {
        logf("[{}] Wait cancelled", id);
        c.failed("Wait cancelled");
        return false;
    }
    const int reader = sim::indexOf(plan.deviceName);
    if (sim::present(reader) == plan.insertion) {
        if (plan.insertion)
            logf("[{}] \xE2\x9C\x85 Card DETECTED on reader: {} (EventState={})", id,
                 text(plan.alias), sim::stateWord(reader));
        else
            logf("[{}] \xE2\x9C\x85 Card REMOVED from reader: {} (EventState={})", id,
                 text(plan.alias), sim::stateWord(reader));
        return true;
    }
    Clock::time_point until = Clock::time_point::max();
    if (plan.timeout > 0)
        until = (a ? a->start : Clock::now()) + std::chrono::milliseconds(plan.timeout);
    if (sim::block(until)) return false;
    logf("[{}] Card {} wait timeout expired", id, plan.insertion ? "insertion" : "removal");
    c.failed(fmt::format("Wait timed out after {} ms", plan.timeout), pcsc::Status{pcsc::kTimeout});
    return false;
}

bool simulateScript(const std::string& reader, bool present) {
    return sim::setCard(reader, present);
}

std::string insertScript(const std::string& reader, const std::string& card) {
    return sim::insertCard(reader, card);
}

std::string restoreScript(const std::string& reader) {
    return sim::restoreCard(reader);
}

bool startScript(const std::string&) {
    return true;
}
void stopScript() {}

}  // namespace

// The rest is real mode's, on the simulated readers.
const Backend kScriptBackend{
    .atOnce = atOnceScript,
    .run = runSimulated,
    .onContext = onContextScript,
    .chooseReader = kPcscBackend.chooseReader,
    .openCard = kPcscBackend.openCard,
    .closeCard = kPcscBackend.closeCard,
    .releaseCard = kPcscBackend.releaseCard,
    .transmit = kPcscBackend.transmit,
    .waitForCard = waitScript,
    .attribute = kPcscBackend.attribute,
    .simulateCard = simulateScript,
    .startWatching = startScript,
    .stopWatching = stopScript,
    .insertCard = insertScript,
    .restoreCard = restoreScript,
};

}  // namespace corvane::readers
