// Waits for a card to be presented to, or taken away from, a reader: the
// steps before the backend waits.
#include "readers/presence.h"

#include <cmath>

#include "common/log.h"
#include "common/logfmt.h"
#include "connection/hub.h"
#include "readers/backend.h"
#include "readers/reader_table.h"

namespace corvane::readers {

namespace bj = boost::json;
using connection::hub;
using connection::RPCMessage;
using logfmt::quote;
using logfmt::text;

// Reads argument 2 as whole milliseconds: 1500.9 gives 1500, while a missing argument, one that is
// no number, 0 or 0.5 (truncated to 0) gives -1. Other negative values are passed on as they are.
int64_t waitTimeoutArg(const RPCMessage& msg) {
    const auto& args = msg.args();
    int64_t timeout = -1;
    double d;
    if (args.size() > 1 && connection::asNumber(args[1], d)) {
        // Converting a double outside the int64_t range is undefined, so from 2^63 up and from
        // -2^63 down the result is INT64_MIN, which is below 0 and so means no limit.
        const double t = std::trunc(d);
        timeout = (t >= 9223372036854775808.0 || t <= -9223372036854775808.0)
                      ? INT64_MIN
                      : static_cast<int64_t>(t);
    }
    return timeout == 0 ? -1 : timeout;
}

namespace {

// The debug lines belong to the insertion twin only.
#define WAIT_DEBUG(...)                            \
    do {                                           \
        if (insertion) CORVANE_DEBUG(__VA_ARGS__); \
    } while (0)

// Serves both waits: it settles the reader and the time limit in a WaitPlan, then hands the plan
// to the backend. When stringArg() fails the answer is false without a call of t.failed(), unlike
// for an empty table or an unknown alias.
Result waitForCard(ReaderTable& t, const RPCMessage& msg, bool insertion) {
    const std::string& id = t.deviceID;
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(false);
    WaitPlan plan;
    plan.insertion = insertion;
    plan.timeout = waitTimeoutArg(msg);
    WAIT_DEBUG("waitCardInsertion: alias={}, timeout={} ms", quote(alias), plan.timeout);

    bool found = false;
    {
        // Held while the reader is looked up and its names are copied; the block ends before the
        // backend waits, so a long wait does not hold up the table.
        std::lock_guard lock(t.mu);
        const Reader* entry = nullptr;
        if (!alias.empty()) {
            logf("[{}] Using reader alias: {}", id, quote(alias));
            WAIT_DEBUG("waitCardInsertion: looking up specific reader alias={}", quote(alias));
            if (auto it = t.readers.find(alias); it != t.readers.end()) entry = &it->second;
        } else {
            logf("[{}] Empty alias detected - using DEFAULT/FIRST contactless reader", id);
            WAIT_DEBUG("waitCardInsertion: empty alias, selecting default reader");
            if (t.readers.empty()) {
                logf("[{}] No readers available", id);
                WAIT_DEBUG("waitCardInsertion: no readers available");
                t.failed("No readers available");
                return bj::value(false);
            }
            // The map is ordered by alias, so the index counts aliases in sorted order. It is
            // clamped because std::next() past the end would be undefined.
            const int64_t idx = clampIndex(hub.readerIndex, t.readers.size());
            entry = &std::next(t.readers.begin(), idx)->second;
            logf("[{}] Selected default reader at index {}: {}", id, idx, text(entry->Alias));
            WAIT_DEBUG("waitCardInsertion: selected reader: alias={}, device={}",
                       quote(entry->Alias), quote(entry->DeviceName));
        }
        if (entry) {
            found = true;
            // Copies, because entry may dangle once the lock is released.
            plan.alias = entry->Alias;
            plan.deviceName = entry->DeviceName;
        }
    }
    if (!found) {
        logf("[{}] Reader not found: {}", id, text(alias));
        t.failed("Reader not found: " + alias);
        return bj::value(false);
    }
    if (insertion)
        logf("[{}] Waiting for card insertion on reader: {} (timeout: {} ms, 0/-1=indefinite)", id,
             text(plan.alias), plan.timeout);
    else
        logf("[{}] Waiting for card removal on reader: {} (timeout: {} ms, 0/-1=indefinite)", id,
             text(plan.alias), plan.timeout);
    return bj::value(t.backend.waitForCard(t, plan));
}

#undef WAIT_DEBUG

}  // namespace

Result ReaderTable::waitCardInsertion(const RPCMessage& msg) {
    return waitForCard(*this, msg, true);
}
Result ReaderTable::waitCardRemoval(const RPCMessage& msg) {
    return waitForCard(*this, msg, false);
}

}  // namespace corvane::readers
