// Waits for a card to be presented to, or taken away from, a reader.
#include <chrono>
#include <cmath>

#include "common/log.h"
#include "common/logfmt.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "readers/args.h"

namespace corvane::readers {

// The time limit of a wait in milliseconds; every value not above 0 means none.
int64_t waitTimeoutArg(const connection::RPCMessage& msg) {
    const auto& args = msg.args();
    int64_t timeout = -1;
    double d;
    if (args.size() > 1 && connection::asNumber(args[1], d)) {
        const double t = std::trunc(d);
        timeout = (t >= 9223372036854775808.0 || t <= -9223372036854775808.0)
                      ? INT64_MIN
                      : static_cast<int64_t>(t);
    }
    return timeout == 0 ? -1 : timeout;
}

}  // namespace corvane::readers

namespace corvane::connection {

namespace {

struct Twin {
    const char* name;  // for the debug lines of the insertion twin
    bool debug;
    uint32_t flag;
    const char* waitingLine;
    const char* mockLine;
    const char* timeoutAfterLine;
    const char* detectedLine;
    const char* expiredLine;
    const char* errorLine;
};

constexpr Twin kInsertion{
    "waitCardInsertion", true, pcsc::kStatePresent,
    "[{}] Waiting for card insertion on reader: {} (timeout: {} ms, 0/-1=indefinite)",
    "[{}] Card insertion (mock mode)", "[{}] Card insertion wait timeout after {} ms",
    "[{}] \xE2\x9C\x85 Card DETECTED on reader: {} (EventState={})",
    "[{}] Card insertion wait timeout expired", "[{}] Error waiting for card: {}"};

constexpr Twin kRemoval{
    "waitCardRemoval", false, pcsc::kStateEmpty,
    "[{}] Waiting for card removal on reader: {} (timeout: {} ms, 0/-1=indefinite)",
    "[{}] Card removal (mock mode)", "[{}] Card removal wait timeout after {} ms",
    "[{}] \xE2\x9C\x85 Card REMOVED from reader: {} (EventState={})",
    "[{}] Card removal wait timeout expired", "[{}] Error waiting for card removal: {}"};

}  // namespace

// The shared algorithm of the two waits.
static bool waitForCard(DeviceConnection& dc, const RPCMessage& msg, const Twin& tw) {
    const auto& id = dc.deviceID;
#define debug(...)                            \
    do {                                      \
        if (tw.debug) CORVANE_DEBUG(__VA_ARGS__); \
    } while (0)
    if (msg.args().empty()) {
        debug("{}: missing alias argument", tw.name);
        return false;
    }
    std::string alias;
    if (!readers::stringArg(msg, 0, alias)) return false;
    const int64_t timeout = readers::waitTimeoutArg(msg);
    debug("{}: alias={}, timeout={} ms", tw.name, logfmt::quote(alias), timeout);

    std::string entryAlias, deviceName;
    bool found = false, hasContext = false;
    {
        std::lock_guard lock(dc.mu);
        const readers::Reader* entry = nullptr;
        if (!alias.empty()) {
            logf("[{}] Using reader alias: {}", id, logfmt::quote(alias));
            debug("{}: looking up specific reader alias={}", tw.name, logfmt::quote(alias));
            auto it = dc.readers.find(alias);
            if (it != dc.readers.end()) entry = &it->second;
        } else {
            logf("[{}] Empty alias detected - using DEFAULT/FIRST contactless reader", id);
            debug("{}: empty alias, selecting default reader", tw.name);
            if (dc.readers.empty()) {
                logf("[{}] No readers available", id);
                debug("{}: no readers available", tw.name);
                return false;
            }
            const int64_t n = static_cast<int64_t>(dc.readers.size());
            const int64_t idx = (hub.readerIndex >= 0 && hub.readerIndex < n) ? hub.readerIndex : 0;
            auto it = std::next(dc.readers.begin(), idx);
            entry = &it->second;
            logf("[{}] Selected default reader at index {}: {}", id, idx, entry->Alias);
            debug("{}: selected reader: alias={}, device={}", tw.name, logfmt::quote(entry->Alias),
                  logfmt::quote(entry->DeviceName));
        }
        if (entry) {
            found = true;
            entryAlias = entry->Alias;
            deviceName = entry->DeviceName;
            hasContext = entry->scardCtx != nullptr;
        }
    }
    if (!found) {
        logf("[{}] Reader not found: {}", id, alias);
        return false;
    }
    logf(fmt::runtime(tw.waitingLine), id, entryAlias, timeout);
    if (hub.mockMode || !hasContext) {
        logf(fmt::runtime(tw.mockLine), id);
        return true;
    }

    // A context of its own, so that the wait holds up no other call.
    pcsc::Context ctx;
    pcsc::Status est = pcsc::Context::establish(ctx);
    if (!est.ok()) {
        logf(fmt::runtime(tw.errorLine), id, est.text());
        return false;
    }
    const int64_t waitTimeout = timeout > 0 ? timeout : -1;
    pcsc::ReaderState state;
    state.name = deviceName;
    logf("[{}] Getting initial reader state...", id);
    pcsc::Status st = ctx.getStatusChange(state, 0);
    if (!st.ok() && st.code != pcsc::kTimeout)
        logf("[{}] Warning: failed to establish initial state: {}", id, st.text());
    logf("[{}] Initial state: CurrentState={}, EventState={}", id, state.currentState, state.eventState);

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        if (timeout > 0 && elapsed > timeout) {
            logf(fmt::runtime(tw.timeoutAfterLine), id, timeout);
            return false;
        }
        state.currentState = state.eventState;
        logf("[{}] Calling GetStatusChange with timeout={}, CurrentState={}...", id, waitTimeout,
             state.currentState);
        st = ctx.getStatusChange(state, waitTimeout);
        logf("[{}] GetStatusChange returned: err={}, EventState={}", id, logfmt::error(st.text()),
             state.eventState);
        if (state.eventState & tw.flag) {
            logf(fmt::runtime(tw.detectedLine), id, entryAlias, state.eventState);
            return true;
        }
        if (st.code == pcsc::kTimeout && timeout <= 0) {
            logf("[{}] Timeout on indefinite wait, retrying...", id);
            continue;
        }
        if (st.code == pcsc::kTimeout) {
            logf(fmt::runtime(tw.expiredLine), id);
            return false;
        }
        if (!st.ok()) {
            logf(fmt::runtime(tw.errorLine), id, st.text());
            return false;
        }
    }
}

#undef debug

bool DeviceConnection::waitCardInsertion(const RPCMessage& msg) { return waitForCard(*this, msg, kInsertion); }
bool DeviceConnection::waitCardRemoval(const RPCMessage& msg) { return waitForCard(*this, msg, kRemoval); }

}  // namespace corvane::connection
