// Waits for a card to be presented to, or taken away from, a reader: the
// steps before the backend waits, and cancelling a wait.
#include <cmath>

#include "common/log.h"
#include "common/logfmt.h"
#include "readers/client.h"
#include "readers/handlers.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;
using logfmt::quote;
using logfmt::text;

namespace {

// The time limit of a wait in milliseconds; every value not above 0 means none.
int64_t waitTimeoutArg(const RPCMessage& msg) {
    const auto& args = msg.args();
    int64_t timeout = -1;
    double d;
    if (args.size() > 1 && rpc::asNumber(args[1], d)) {
        const double t = std::trunc(d);
        timeout = (t >= 9223372036854775808.0 || t <= -9223372036854775808.0)
                      ? INT64_MIN
                      : static_cast<int64_t>(t);
    }
    return timeout == 0 ? -1 : timeout;
}

// The debug lines belong to the insertion twin only.
#define WAIT_DEBUG(...)                            \
    do {                                           \
        if (insertion) CORVANE_DEBUG(__VA_ARGS__); \
    } while (0)

// The entry the wait is for, by alias or, for the empty alias, the default
// reader; false (with the lines written) when there is none.
bool chooseEntry(Client& c, const std::string& alias, bool insertion, WaitPlan& plan) {
    const std::string& id = c.deviceID;
    auto take = [&](Reader& e) {
        plan.alias = e.Alias;
        plan.deviceName = e.DeviceName;
    };
    bool found;
    if (!alias.empty()) {
        logf("[{}] Using reader alias: {}", id, quote(alias));
        WAIT_DEBUG("waitCardInsertion: looking up specific reader alias={}", quote(alias));
        found = c.table.with(alias, take);
    } else {
        logf("[{}] Empty alias detected - using DEFAULT/FIRST contactless reader", id);
        WAIT_DEBUG("waitCardInsertion: empty alias, selecting default reader");
        found = c.table.withDefault(c.settings.readerIndex, [&](Reader& e, int64_t idx) {
            take(e);
            logf("[{}] Selected default reader at index {}: {}", id, idx, text(e.Alias));
            WAIT_DEBUG("waitCardInsertion: selected reader: alias={}, device={}", quote(e.Alias),
                       quote(e.DeviceName));
        });
        if (!found) {
            logf("[{}] No readers available", id);
            WAIT_DEBUG("waitCardInsertion: no readers available");
            c.failed("No readers available");
            return false;
        }
    }
    if (!found) {
        logf("[{}] Reader not found: {}", id, text(alias));
        c.failed("Reader not found: " + alias);
    }
    return found;
}

Result waitForCard(Client& c, const RPCMessage& msg, bool insertion) {
    std::string alias;
    if (!rpc::stringArg(msg, 0, alias)) return bj::value(false);
    WaitPlan plan;
    plan.insertion = insertion;
    plan.timeout = waitTimeoutArg(msg);
    WAIT_DEBUG("waitCardInsertion: alias={}, timeout={} ms", quote(alias), plan.timeout);
    if (!chooseEntry(c, alias, insertion, plan)) return bj::value(false);
    logf("[{}] Waiting for card {} on reader: {} (timeout: {} ms, 0/-1=indefinite)", c.deviceID,
         insertion ? "insertion" : "removal", text(plan.alias), plan.timeout);
    return bj::value(c.backend.waitForCard(c, plan));
}

#undef WAIT_DEBUG

}  // namespace

Result waitCardInsertion(Client& c, const RPCMessage& msg) {
    return waitForCard(c, msg, true);
}

Result waitCardRemoval(Client& c, const RPCMessage& msg) {
    return waitForCard(c, msg, false);
}

Result cancelWait(Client& c, const RPCMessage&) {
    return bj::value(c.cancelWait());
}

}  // namespace corvane::readers
