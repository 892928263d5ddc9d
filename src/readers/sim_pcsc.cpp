#include "readers/sim_pcsc.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "pcsc/pcsc.h"
#include "readers/sim_state.h"

namespace corvane::readers::sim {

using namespace detail;

namespace {

LONG establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    std::lock_guard lock(mu);
    *ctx = nextContext;
    nextContext = kOwnBit | ((nextContext + 1) & (kOwnBit - 1));
    contexts.insert(*ctx);
    return SCARD_S_SUCCESS;
}

LONG release(SCARDCONTEXT ctx) {
    After after;
    std::lock_guard lock(mu);
    if (!contexts.erase(ctx)) return SCARD_E_INVALID_HANDLE;
    for (auto it = handles.begin(); it != handles.end();) {
        if (it->second.context != ctx) {
            ++it;
            continue;
        }
        SimReader& r = readers[it->second.reader];
        if (r.lock == it->first) setLock(r, 0, after);
        it = handles.erase(it);
        changed(after);
    }
    return SCARD_S_SUCCESS;
}

LONG listReaders(SCARDCONTEXT, LPCSTR, LPSTR out, LPDWORD size) {
    std::string multi;
    for (const auto& name : readerNames) {
        multi += name;
        multi.push_back('\0');
    }
    multi.push_back('\0');
    return copyOut(multi.data(), static_cast<DWORD>(multi.size()), out, *size, size);
}

LONG connect(SCARDCONTEXT ctx, LPCSTR name, DWORD share, DWORD preferred, LPSCARDHANDLE card,
             LPDWORD protocol) {
    if (blockedAlready()) return kWouldBlock;
    const int i = indexOf(name);
    if (i < 0) return SCARD_E_UNKNOWN_READER;
    After after;
    std::lock_guard lock(mu);
    if (!contexts.count(ctx)) return SCARD_E_INVALID_HANDLE;
    SimReader& r = readers[i];
    LONG rv;
    if (waitsForLock(r, 0, rv)) return rv;
    if (LONG f = fault(i, FaultableCall::Connect, after)) return f;
    if (!r.card && share != SCARD_SHARE_DIRECT) return SCARD_E_NO_SMARTCARD;
    for (const auto& [id, h] : handles) {
        if (h.reader != i || h.share == SCARD_SHARE_DIRECT) continue;
        if (share == SCARD_SHARE_EXCLUSIVE || h.share == SCARD_SHARE_EXCLUSIVE)
            return SCARD_E_SHARING_VIOLATION;
    }
    // A direct connection negotiates nothing: it has the protocol the card
    // was given, if any; the others negotiate the card's.
    DWORD active = 0;
    if (share == SCARD_SHARE_DIRECT) {
        active = r.card ? r.negotiated : 0;
    } else {
        const DWORD offered = r.card->def().protocol;
        if (!(preferred & offered)) return SCARD_E_PROTO_MISMATCH;
        active = r.negotiated = offered;
    }
    *card = nextHandle;
    nextHandle = kOwnBit | ((nextHandle + 1) & (kOwnBit - 1));
    *protocol = active;
    handles[*card] = Handle{i, ctx, share, active, r.epoch, r.resets};
    changed(after);
    return SCARD_S_SUCCESS;
}

LONG reconnect(SCARDHANDLE card, DWORD share, DWORD preferred, DWORD init, LPDWORD protocol) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    LONG rv = live(card, h, false);
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
    SimReader& r = readers[h->reader];
    if (waitsForLock(r, card, rv)) return rv;
    if (LONG f = fault(h->reader, FaultableCall::Reconnect, after)) return f;
    if (rv != SCARD_S_SUCCESS) return rv;
    for (const auto& [id, other] : handles) {
        if (id == card || other.reader != h->reader || other.share == SCARD_SHARE_DIRECT) continue;
        if (share == SCARD_SHARE_EXCLUSIVE || other.share == SCARD_SHARE_EXCLUSIVE)
            return SCARD_E_SHARING_VIOLATION;
    }
    const DWORD offered = r.card ? r.card->def().protocol : 0;
    if (share != SCARD_SHARE_DIRECT && !(preferred & offered)) return SCARD_E_PROTO_MISMATCH;
    h->share = share;
    if (init == SCARD_RESET_CARD || init == SCARD_UNPOWER_CARD)
        resetLocked(r, h, after);
    else
        h->resets = r.resets;
    // Negotiated after the reset, as pcscd powers the card up again first.
    if (share != SCARD_SHARE_DIRECT) r.negotiated = offered;
    h->protocol = share == SCARD_SHARE_DIRECT ? r.negotiated : offered;
    *protocol = h->protocol;
    changed(after);
    return SCARD_S_SUCCESS;
}

LONG disconnect(SCARDHANDLE card, DWORD disposition) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    auto it = handles.find(card);
    if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
    const int i = it->second.reader;
    SimReader& r = readers[i];
    LONG rv;
    if (disposition != SCARD_LEAVE_CARD && waitsForLock(r, card, rv)) return rv;
    if (LONG f = fault(i, FaultableCall::Disconnect, after)) return f;
    const bool sameCard = r.card && it->second.epoch == r.epoch;
    if (r.lock == card) setLock(r, 0, after);
    handles.erase(it);
    changed(after);
    if (!sameCard) return SCARD_S_SUCCESS;
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD)
        resetLocked(r, nullptr, after);
    else if (disposition == SCARD_EJECT_CARD && r.def->ejects)
        removeLocked(i, after);
    return SCARD_S_SUCCESS;
}

LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE cmd, DWORD cmdLen,
              SCARD_IO_REQUEST*, LPBYTE out, LPDWORD len) {
    if (blockedAlready()) return kWouldBlock;
    thread_local Bytes answer;
    After after;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    if (LONG rv = usable(card, h); rv != SCARD_S_SUCCESS) return rv;
    SimReader& r = readers[h->reader];
    if (!r.card) return SCARD_E_NO_SMARTCARD;
    if (pci && pci->dwProtocol != protocolOf(*h) && pci->dwProtocol != SCARD_PROTOCOL_RAW)
        return SCARD_E_PROTO_MISMATCH;
    if (LONG f = fault(h->reader, FaultableCall::Transmit, after)) return f;
    r.card->answer(std::span<const uint8_t>(cmd, cmdLen), answer);
    return copyOut(answer.data(), static_cast<DWORD>(answer.size()), out, *len, len);
}

// How a status change sees reader i now, against what the client knows.
bool stateOf(int i, SCARD_READERSTATE& rs) {
    const SimReader& r = readers[i];
    const DWORD event = flagsOf(i) | (static_cast<DWORD>(r.events) << 16);
    const DWORD known = rs.dwCurrentState;
    const bool differs = known == SCARD_STATE_UNAWARE ||
                         (known & kCompared) != (event & kCompared) ||
                         ((known >> 16) != 0 && (known >> 16) != r.events);
    rs.dwEventState = event | (differs ? SCARD_STATE_CHANGED : 0);
    rs.cbAtr = 0;
    if (r.card) {
        const Bytes& atr = r.card->def().atr;
        rs.cbAtr = static_cast<DWORD>(std::min<std::size_t>(atr.size(), sizeof rs.rgbAtr));
        std::memcpy(rs.rgbAtr, atr.data(), rs.cbAtr);
    }
    return differs;
}

LONG statusChange(SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD n) {
    if (blockedAlready()) return kWouldBlock;
    std::lock_guard lock(mu);
    if (!contexts.count(ctx)) return SCARD_E_INVALID_HANDLE;
    if (auto w = waiting.find(ctx); w != waiting.end()) waiting.erase(w);
    if (cancelled.erase(ctx)) return SCARD_E_CANCELLED;
    bool any = false;
    for (DWORD k = 0; k < n; ++k) {
        SCARD_READERSTATE& rs = states[k];
        if (rs.dwCurrentState & SCARD_STATE_IGNORE) {
            rs.dwEventState = SCARD_STATE_IGNORE;
            continue;
        }
        if (std::strcmp(rs.szReader, pcsc::kPnpReader) == 0) {
            // The script's readers never come or go.
            rs.dwEventState = rs.dwCurrentState & ~SCARD_STATE_CHANGED;
            continue;
        }
        const int i = indexOf(rs.szReader);
        if (i < 0) return SCARD_E_UNKNOWN_READER;
        any = stateOf(i, rs) || any;
    }
    if (any) return SCARD_S_SUCCESS;
    if (timeout == 0 || !currentAttempt) return SCARD_E_TIMEOUT;
    const Clock::time_point until =
        timeout == INFINITE ? Clock::time_point::max()
                            : currentAttempt->start + std::chrono::milliseconds(timeout);
    if (!block(until)) return SCARD_E_TIMEOUT;
    waiting.insert(ctx);
    currentAttempt->cancellable = true;
    return kWouldBlock;
}

LONG status(SCARDHANDLE card, LPSTR name, LPDWORD nameLen, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrLen) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    if (LONG rv = usable(card, h); rv != SCARD_S_SUCCESS) return rv;
    SimReader& r = readers[h->reader];
    if (LONG f = fault(h->reader, FaultableCall::Status, after)) return f;
    const std::string& reader = readerNames[h->reader];
    const DWORD nameSize = static_cast<DWORD>(reader.size() + 2);
    if (name && nameLen && *nameLen >= nameSize) {
        std::memcpy(name, reader.data(), reader.size());
        name[reader.size()] = '\0';
        name[reader.size() + 1] = '\0';
    }
    if (nameLen) *nameLen = nameSize;
    const DWORD count = static_cast<DWORD>(r.events) << 16;
    if (state)
        *state = count | (r.card ? SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE : SCARD_ABSENT);
    if (protocol) *protocol = protocolOf(*h);
    if (atrLen) {
        const Bytes none;
        const Bytes& a = r.card ? r.card->def().atr : none;
        const DWORD n = static_cast<DWORD>(a.size());
        if (atr && *atrLen < n) return SCARD_E_INSUFFICIENT_BUFFER;
        if (atr && n) std::memcpy(atr, a.data(), n);
        *atrLen = n;
    }
    return SCARD_S_SUCCESS;
}

LONG cancel(SCARDCONTEXT ctx) {
    After after;
    std::lock_guard lock(mu);
    if (!contexts.count(ctx)) return SCARD_E_INVALID_HANDLE;
    // Only a status change in flight ends; one made later waits as usual.
    if (waiting.count(ctx)) {
        cancelled.insert(ctx);
        changed(after);
    }
    return SCARD_S_SUCCESS;
}

LONG beginTransaction(SCARDHANDLE card) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    LONG rv = live(card, h);
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
    SimReader& r = readers[h->reader];
    if (waitsForLock(r, card, rv)) {
        // A transaction wait counts among the context's waits, though
        // pcsc-lite's SCardCancel does not end it.
        if (currentAttempt) currentAttempt->cancellable = currentAttempt->blocked;
        return rv;
    }
    if (rv != SCARD_S_SUCCESS) return rv;
    if (LONG f = fault(h->reader, FaultableCall::BeginTransaction, after)) return f;
    setLock(r, card, after);
    return SCARD_S_SUCCESS;
}

LONG endTransaction(SCARDHANDLE card, DWORD disposition) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    LONG rv = live(card, h);
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
    SimReader& r = readers[h->reader];
    if (r.lock != 0 && r.lock != card) return SCARD_E_SHARING_VIOLATION;
    if (rv != SCARD_S_SUCCESS) return rv;
    if (r.lock != card) return SCARD_E_NOT_TRANSACTED;
    if (LONG f = fault(h->reader, FaultableCall::EndTransaction, after)) return f;
    setLock(r, 0, after);
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD)
        resetLocked(r, nullptr, after);
    // pcsc-lite ejects nothing here, and says so after ending the transaction.
    if (disposition == SCARD_EJECT_CARD) return SCARD_E_UNSUPPORTED_FEATURE;
    return SCARD_S_SUCCESS;
}

LONG control(SCARDHANDLE card, DWORD code, LPCVOID, DWORD, LPVOID out, DWORD capacity,
             LPDWORD len) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    auto it = handles.find(card);
    if (LONG rv = unlocked(card, it); rv != SCARD_S_SUCCESS) return rv;
    SimReader& r = readers[it->second.reader];
    if (LONG f = fault(it->second.reader, FaultableCall::Control, after)) return f;
    auto answer = r.def->control.find(code);
    if (answer == r.def->control.end()) return SCARD_E_UNSUPPORTED_FEATURE;
    return copyOut(answer->second.data(), static_cast<DWORD>(answer->second.size()), out, capacity,
                   len);
}

// Under mu: the handle of an attribute call, as pcscd checks it: another
// handle's transaction first, then a card reset or removed since the handle
// saw it.
LONG forAttribute(SCARDHANDLE card, Handle*& h) {
    auto it = handles.find(card);
    if (LONG rv = unlocked(card, it); rv != SCARD_S_SUCCESS) return rv;
    return live(card, h);
}

LONG getAttrib(SCARDHANDLE card, DWORD id, LPBYTE out, LPDWORD len) {
    if (blockedAlready()) return kWouldBlock;
    After after;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    if (LONG rv = forAttribute(card, h); rv != SCARD_S_SUCCESS) return rv;
    SimReader& r = readers[h->reader];
    if (LONG f = fault(h->reader, FaultableCall::GetAttrib, after)) return f;
    if (id == SCARD_ATTR_ATR_STRING) {
        if (!r.card) return SCARD_E_NO_SMARTCARD;
        const Bytes& atr = r.card->def().atr;
        return copyOut(atr.data(), static_cast<DWORD>(atr.size()), out, *len, len);
    }
    auto value = r.def->attributes.find(id);
    if (value == r.def->attributes.end()) return SCARD_E_UNSUPPORTED_FEATURE;
    return copyOut(value->second.data(), static_cast<DWORD>(value->second.size()), out, *len, len);
}

LONG setAttrib(SCARDHANDLE card, DWORD, LPCBYTE value, DWORD len) {
    // pcsc-lite's client refuses no value before it asks pcscd.
    if (!value || len == 0) return SCARD_E_INVALID_PARAMETER;
    if (blockedAlready()) return kWouldBlock;
    std::lock_guard lock(mu);
    Handle* h = nullptr;
    if (LONG rv = forAttribute(card, h); rv != SCARD_S_SUCCESS) return rv;
    // The script's readers take no attribute.
    return SCARD_E_UNSUPPORTED_FEATURE;
}

}  // namespace

const pcsc::Api& entries() {
    // What is left out answers SCARD_E_UNSUPPORTED_FEATURE (see pcsc::Api).
    static const pcsc::Api table{
        .establishContext = establish,
        .releaseContext = release,
        .listReaders = listReaders,
        .connect = connect,
        .disconnect = disconnect,
        .transmit = transmit,
        .getStatusChange = statusChange,
        .status = status,
        .cancel = cancel,
        .beginTransaction = beginTransaction,
        .endTransaction = endTransaction,
        .control = control,
        .getAttrib = getAttrib,
        .reconnect = reconnect,
        .setAttrib = setAttrib,
    };
    return table;
}

}  // namespace corvane::readers::sim
