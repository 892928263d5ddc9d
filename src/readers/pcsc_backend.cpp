// Readers through the PC/SC service. Everything here runs on a PC/SC worker:
// the connection's for its reader and card calls, a wait's own for a wait.
#include <algorithm>
#include <chrono>

#include <PCSC/pcsclite.h>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "connection/hub.h"
#include "pcsc/worker.h"
#include "readers/apdu.h"
#include "readers/backend.h"
#include "readers/monitor.h"
#include "readers/reader_table.h"

namespace corvane::readers {

namespace {

using connection::hub;
using logfmt::quote;
using logfmt::text;

pcsc::WorkerThread& thread() {
    return *pcsc::thisWorker();
}

// The reader names, with the lines and the failure recorded when the
// listing fails. With emptyIsNone, a machine without readers is no failure.
bool namesOf(ReaderTable& t, std::vector<std::string>& names, bool emptyIsNone) {
    const std::string& id = t.deviceID;
    pcsc::Status establishFailure;
    pcsc::Status st = thread().call(
        [&](const pcsc::Context& ctx) { return ctx.listReaders(names); }, &establishFailure);
    if (!establishFailure.ok()) {
        logf("[{}] Failed to establish PC/SC context: {}", id, establishFailure.text());
        logf("[{}] PC/SC context not initialized", id);
        t.failed("Failed to establish PC/SC context: " + establishFailure.text(), establishFailure);
        return false;
    }
    if (emptyIsNone && st.code == pcsc::kNoReaders) {
        names.clear();
        return true;
    }
    if (!st.ok()) {
        logf("[{}] Failed to list readers: {}", id, st.text());
        t.failed("Failed to list readers: " + st.text(), st);
        return false;
    }
    return true;
}

std::optional<ReaderChoice> chooseReal(ReaderTable& t, const std::string* byName) {
    const std::string& id = t.deviceID;
    std::vector<std::string> names;
    if (!namesOf(t, names, false)) return std::nullopt;
    if (names.empty()) {
        logf("[{}] No PC/SC readers available", id);
        t.failed("No PC/SC readers available");
        return std::nullopt;
    }
    int64_t index = clampIndex(hub.readerIndex, names.size());
    if (byName) {
        auto it = std::find(names.begin(), names.end(), *byName);
        if (it == names.end()) {
            logf("[{}] Reader not present: {}", id, logfmt::quote(*byName));
            t.failed("Reader not present: " + logfmt::quote(*byName));
            return std::nullopt;
        }
        index = it - names.begin();
    }
    const std::string& name = names[static_cast<std::size_t>(index)];
    logf("[{}] Available readers: {}, selecting index {}: {}", id, text(logfmt::list(names)), index,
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

bool openReal(ReaderTable& t, Reader& entry, const std::string& alias) {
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
    pcsc::Status st = thread().call(
        [&](const pcsc::Context& ctx) { return ctx.connect(entry.DeviceName, card); });
    if (!st.ok()) {
        logf("[{}] Failed to connect to card in reader {}: {}", t.deviceID, text(alias), st.text());
        CORVANE_DEBUG("connectToCard: PC/SC connection failed: {}", st.text());
        t.failed("Failed to connect to card in reader " + alias + ": " + st.text(), st);
        return false;
    }
    entry.scardCard = std::move(card);
    CORVANE_DEBUG("connectToCard: PC/SC connection successful, got card handle");
    logf("[{}] PC/SC card connected on {}", t.deviceID, text(alias));
    return true;
}

pcsc::Status releaseReal(ReaderTable&, Reader& entry) {
    entry.inTransaction = false;
    return entry.scardCard.disconnect();
}

std::string transmitReal(ReaderTable& t, Reader& entry, const std::string& alias,
                         const boost::json::value& cmd) {
    const std::string& id = t.deviceID;
    if (!entry.scardCard.valid()) {
        // Without a card connection there is no card to answer: never make one up.
        logf("[{}] No card connection on reader: {}", id, text(alias));
        t.failed("No card connection on reader: " + alias);
        return "";
    }
    std::vector<uint8_t> apdu;
    std::string err;
    switch (parseApdu(cmd, apdu, err)) {
        case ApduParse::Ok:
            break;
        case ApduParse::Undecodable:
            logf("[{}] Failed to decode as base64 or hex: {}", id, err);
            CORVANE_DEBUG("sendRawCmd: neither base64 nor hex decode worked: {}", err);
            t.failed("Failed to decode as base64 or hex: " + err);
            return "";
        case ApduParse::WrongKind:
            logf("[{}] Invalid APDU format", id);
            CORVANE_DEBUG("sendRawCmd: invalid APDU format: {}", typeName(cmd));
            t.failed("Invalid APDU format");
            return "";
    }
    if (apdu.empty()) {
        logf("[{}] Received empty APDU, returning empty response", id);
        CORVANE_DEBUG("sendRawCmd: APDU is empty after parsing");
        t.failed("Received empty APDU");
        return "";
    }
    const std::string shown = logfmt::apdu(apdu);
    CORVANE_DEBUG("sendRawCmd: transmitting APDU to card, {} bytes: {}", apdu.size(), shown);
    std::vector<uint8_t> response;
    pcsc::Status st = entry.scardCard.transmit(apdu, response);
    if (!st.ok()) {
        logf("[{}] Failed to transmit APDU: {}", id, st.text());
        CORVANE_DEBUG("sendRawCmd: transmission failed: {}", st.text());
        t.failed("Failed to transmit APDU: " + st.text(), st);
        return "";
    }
    CORVANE_DEBUG("sendRawCmd: received response, {} bytes: {}", response.size(),
                  logfmt::hexUpper(response));
    logf("[{}] SendRawCmd on reader: {}, APDU: {}, Response: {}", id, text(alias), shown,
         logfmt::hexUpper(response));
    std::string encoded = codec::base64Encode(response);
    CORVANE_DEBUG("sendRawCmd: returning base64-encoded response: {}", encoded);
    return encoded;
}

void errorLine(ReaderTable& t, bool insertion, const pcsc::Status& st) {
    if (insertion)
        logf("[{}] Error waiting for card: {}", t.deviceID, st.text());
    else
        logf("[{}] Error waiting for card removal: {}", t.deviceID, st.text());
    t.failed(
        (insertion ? "Error waiting for card: " : "Error waiting for card removal: ") + st.text(),
        st);
}

void detectedLine(const std::string& id, const WaitPlan& plan, uint32_t eventState) {
    if (plan.insertion)
        logf("[{}] \xE2\x9C\x85 Card DETECTED on reader: {} (EventState={})", id, text(plan.alias),
             eventState);
    else
        logf("[{}] \xE2\x9C\x85 Card REMOVED from reader: {} (EventState={})", id, text(plan.alias),
             eventState);
}

bool waitReal(ReaderTable& t, const WaitPlan& plan) {
    const std::string& id = t.deviceID;
    pcsc::WorkerThread& w = thread();
    const uint32_t flag = plan.insertion ? pcsc::kStatePresent : pcsc::kStateEmpty;
    auto cancelled = [&] {
        if (!w.cancelled()) return false;
        logf("[{}] Wait cancelled", id);
        t.failed("Wait cancelled");
        return true;
    };
    pcsc::ReaderState state;
    state.name = plan.deviceName;
    logf("[{}] Getting initial reader state...", id);
    pcsc::Status establishFailure;
    pcsc::Status st = w.call(
        [&](const pcsc::Context& ctx) { return ctx.getStatusChange(state, 0); }, &establishFailure);
    if (!establishFailure.ok()) {
        errorLine(t, plan.insertion, establishFailure);
        return false;
    }
    if (!st.ok() && st.code != pcsc::kTimeout)
        logf("[{}] Warning: failed to establish initial state: {}", id, st.text());
    logf("[{}] Initial state: CurrentState={}, EventState={}", id, state.currentState,
         state.eventState);
    // What the wait is for holds already: a card that is in the reader is
    // not waited for until it is taken out and put back.
    if (state.eventState & flag) {
        detectedLine(id, plan, state.eventState);
        return true;
    }

    const int64_t waitTimeout = plan.timeout > 0 ? plan.timeout : -1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled()) return false;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        if (plan.timeout > 0 && elapsed > plan.timeout) {
            if (plan.insertion)
                logf("[{}] Card insertion wait timeout after {} ms", id, plan.timeout);
            else
                logf("[{}] Card removal wait timeout after {} ms", id, plan.timeout);
            t.failed(fmt::format("Wait timed out after {} ms", plan.timeout));
            return false;
        }
        state.currentState = state.eventState;
        logf("[{}] Calling GetStatusChange with timeout={}, CurrentState={}...", id, waitTimeout,
             state.currentState);
        st = w.call(
            [&](const pcsc::Context& ctx) { return ctx.getStatusChange(state, waitTimeout); });
        logf("[{}] GetStatusChange returned: err={}, EventState={}", id, logfmt::error(st.text()),
             state.eventState);
        if ((st.code == pcsc::kCancelled || w.cancelled()) && cancelled()) return false;
        if (state.eventState & flag) {
            detectedLine(id, plan, state.eventState);
            return true;
        }
        if (st.code == pcsc::kTimeout && plan.timeout <= 0) {
            logf("[{}] Timeout on indefinite wait, retrying...", id);
            continue;
        }
        if (st.code == pcsc::kTimeout) {
            if (plan.insertion)
                logf("[{}] Card insertion wait timeout expired", id);
            else
                logf("[{}] Card removal wait timeout expired", id);
            t.failed(fmt::format("Wait timed out after {} ms", plan.timeout), st);
            return false;
        }
        if (!st.ok()) {
            errorLine(t, plan.insertion, st);
            return false;
        }
    }
}

bool listReal(ReaderTable& t, std::vector<ReaderInfo>& out) {
    out.clear();
    std::vector<std::string> names;
    if (!namesOf(t, names, true)) return false;
    std::vector<pcsc::ReaderState> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) states[i].name = names[i];
    // From an unaware state the call answers at once with what each reader holds.
    if (!states.empty())
        thread().call([&](const pcsc::Context& ctx) { return ctx.getStatusChange(states, 0); });
    for (const auto& s : states) {
        const bool present = (s.eventState & pcsc::kStatePresent) != 0;
        out.push_back({s.name, present, present ? s.atr : std::vector<uint8_t>{}});
    }
    return true;
}

CardStatus statusReal(ReaderTable&, Reader& entry) {
    CardStatus st;
    if (entry.scardCard.valid()) {
        uint32_t flags = 0;
        if (entry.scardCard.state(flags, &st.atr).ok()) {
            st.connected = true;
            st.cardPresent = (flags & SCARD_PRESENT) != 0;
            st.protocol = entry.scardCard.protocolName();
            return st;
        }
        st.atr.clear();
    }
    pcsc::ReaderState rs;
    rs.name = entry.DeviceName;
    if (thread().call([&](const pcsc::Context& ctx) { return ctx.getStatusChange(rs, 0); }).ok() &&
        (rs.eventState & pcsc::kStatePresent)) {
        st.cardPresent = true;
        st.atr = rs.atr;
    }
    return st;
}

Outcome needsCard(const Reader& entry) {
    if (entry.scardCard.valid()) return {};
    return Outcome::failed("No card connection on reader: " + entry.Alias);
}

// What a call on the card answered, as an outcome.
Outcome called(const char* what, const Reader& entry, const pcsc::Status& st) {
    if (st.ok()) return {};
    return Outcome::failed(fmt::format("{} on reader {} failed: {}", what, entry.Alias, st.text()),
                           st);
}

Outcome beginReal(ReaderTable&, Reader& entry) {
    Outcome o = needsCard(entry);
    return o.ok ? called("Beginning a transaction", entry, entry.scardCard.beginTransaction()) : o;
}

Outcome endReal(ReaderTable&, Reader& entry) {
    Outcome o = needsCard(entry);
    return o.ok ? called("Ending a transaction", entry, entry.scardCard.endTransaction()) : o;
}

Outcome controlReal(ReaderTable&, Reader& entry, uint32_t code, const std::vector<uint8_t>& in,
                    std::vector<uint8_t>& out) {
    Outcome o = needsCard(entry);
    return o.ok ? called("Control", entry, entry.scardCard.control(code, in, out)) : o;
}

Outcome attributeReal(ReaderTable&, Reader& entry, uint32_t id, std::vector<uint8_t>& out) {
    Outcome o = needsCard(entry);
    return o.ok ? called("Reading an attribute", entry, entry.scardCard.attribute(id, out)) : o;
}

bool simulateReal(const std::string&, bool) {
    return false;
}

}  // namespace

const Backend kPcscBackend{
    .usesWorkers = true,
    .chooseReader = chooseReal,
    .listReaders = listReal,
    .openCard = openReal,
    .releaseCard = releaseReal,
    .transmit = transmitReal,
    .waitForCard = waitReal,
    .cardStatus = statusReal,
    .beginTransaction = beginReal,
    .endTransaction = endReal,
    .control = controlReal,
    .attribute = attributeReal,
    .simulateCard = simulateReal,
    .startWatching = startMonitor,
    .stopWatching = stopMonitor,
};

}  // namespace corvane::readers
