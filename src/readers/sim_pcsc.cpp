#include "readers/sim_pcsc.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/logfmt.h"
#include "pcsc/pcsc.h"
#include "readers/watchers.h"

namespace corvane::readers::sim {

namespace asio = boost::asio;
using script::Bytes;
using script::CardState;
using script::FaultableCall;

namespace {

// The bit every context and card handle of the simulated readers carries.
constexpr uint64_t kOwnBit = uint64_t{1} << 30;

// What a try answers when it blocked; its answer is dropped.
constexpr LONG kWouldBlock = SCARD_E_SHARING_VIOLATION;
// The state flags a status change compares.
constexpr DWORD kCompared = SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE |
                            SCARD_STATE_INUSE | SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;

// Set by Attempt::Scope for the thread that makes the try, and null outside one. As it is
// thread-local, a Scope must not stay open across a co_await that may resume on another thread.
thread_local Attempt* currentAttempt = nullptr;

struct SimReader {
    const script::ReaderDef* def = nullptr;
    // Each card this reader has held, kept with its PIN's tries left.
    std::map<std::string, std::unique_ptr<CardState>> kept;
    CardState* card = nullptr;  // null: empty
    uint16_t events = 0;        // insertions and removals, as pcscd counts them
    uint64_t epoch = 0;         // which card: a handle of another one is dead
    uint64_t resets = 0;        // a handle that saw fewer answers reset-card
    SCARDHANDLE lock = 0;       // the handle holding a transaction
    // The protocol a handle negotiated with the card since it was put in or
    // last reset (0: none yet). As with pcscd, it is the card's for every
    // handle: a direct connection has it, asked for or not.
    DWORD negotiated = 0;
    uint64_t calls[script::kFaultableCallCount] = {};
};

// The epoch and resets are copies of the reader's counters, taken at connect. live() compares them
// with the reader's present values, so a removal or reset kills handles without having to visit
// them.
struct Handle {
    int reader = 0;
    SCARDCONTEXT context = 0;
    DWORD share = 0;
    DWORD protocol = 0;
    uint64_t epoch = 0;
    uint64_t resets = 0;
};

// What a change leaves to do once the lock is given back: the waiters to
// wake and the events to send.
struct After {
    std::vector<std::shared_ptr<Waker>> wake;
    std::vector<std::tuple<const char*, std::string, Bytes>> events;
    ~After() {
        for (auto& w : wake) w->wake();
        for (auto& [type, reader, atr] : events) readerEvent(type, reader, atr);
    }
};

std::mutex mu;
std::shared_ptr<const script::Script> loaded;  // set once, before any call
std::vector<std::string> readerNames;          // set once
std::vector<SimReader> readers;                // guarded by mu
std::map<SCARDHANDLE, Handle> handles;         // guarded by mu
SCARDHANDLE nextHandle = kOwnBit | 1;          // guarded by mu
SCARDCONTEXT nextContext = kOwnBit | 1;        // guarded by mu
bool standsInForMock = false;                  // set once
std::set<SCARDCONTEXT> contexts;               // guarded by mu
// A multiset, since several status changes of one context may be blocked at once and each adds,
// and later takes away, its own entry.
std::multiset<SCARDCONTEXT> waiting;           // contexts with a status change blocked
std::set<SCARDCONTEXT> cancelled;              // ... and SCardCancel since
std::vector<std::shared_ptr<Waker>> waiters;   // guarded by mu
std::atomic<uint64_t> changes{0};
// Readers with a transaction held, kept by setLock() so that anyTransaction() can answer without
// mu.
std::atomic<int> locks{0};

// Once a try has blocked, its answer is dropped and the call is made again. Later card calls in
// the same try therefore return at once, before they touch a handle, a card or a fault count, or
// their effects would happen twice.
bool blockedAlready() {
    return currentAttempt && currentAttempt->blocked;
}

// Under mu: the readers changed.
void changed(After& after) {
    changes.fetch_add(1);
    after.wake.insert(after.wake.end(), waiters.begin(), waiters.end());
    waiters.clear();
}

void setLock(SimReader& r, SCARDHANDLE h, After& after) {
    if ((r.lock != 0) != (h != 0)) locks.fetch_add(h ? 1 : -1);
    r.lock = h;
    changed(after);
}

void removeLocked(int i, After& after) {
    SimReader& r = readers[i];
    if (!r.card) return;
    r.card = nullptr;
    r.negotiated = 0;
    ++r.events;
    ++r.epoch;
    if (r.lock) setLock(r, 0, after);
    changed(after);
    after.events.emplace_back("CardRemoved", readerNames[i], Bytes{});
}

void insertLocked(int i, const script::CardDef& def, After& after) {
    removeLocked(i, after);
    SimReader& r = readers[i];
    auto& kept = r.kept[def.name];
    if (!kept) kept = std::make_unique<CardState>(def);
    kept->reset();
    r.card = kept.get();
    r.negotiated = 0;
    ++r.events;
    ++r.epoch;
    changed(after);
    after.events.emplace_back("CardInserted", readerNames[i], def.atr);
}

// The card restarts (a reset, or a power cycle as pcscd makes it): its
// sequences and PIN state, and every handle but keep (null: none) answers
// reset-card until reconnected.
void resetLocked(SimReader& r, Handle* keep, After& after) {
    if (!r.card) return;
    r.card->reset();
    r.negotiated = 0;
    ++r.resets;
    if (keep) keep->resets = r.resets;
    changed(after);
}

// The state flags of a reader, without the count.
DWORD flagsOf(int i) {
    const SimReader& r = readers[i];
    if (!r.card) return SCARD_STATE_EMPTY;
    DWORD f = SCARD_STATE_PRESENT;
    bool any = false, exclusive = false;
    for (const auto& [id, h] : handles) {
        if (h.reader != i || h.share == SCARD_SHARE_DIRECT) continue;
        any = true;
        exclusive = exclusive || h.share == SCARD_SHARE_EXCLUSIVE;
    }
    if (exclusive)
        f |= SCARD_STATE_EXCLUSIVE;
    else if (any)
        f |= SCARD_STATE_INUSE;
    return f;
}

// Writes the needed length before any check, so a null out works as a size query and a short
// buffer still learns the size. Callers pass *len as capacity by value, which keeps the old figure
// after *len is overwritten here.
LONG copyOut(const void* src, DWORD n, void* out, DWORD capacity, LPDWORD len) {
    *len = n;
    if (!out) return SCARD_S_SUCCESS;
    if (capacity < n) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, src, n);
    return SCARD_S_SUCCESS;
}

// Under mu: the fault the script declares for this call on the reader, or
// success. A removal in the middle of the call takes the card out.
LONG fault(int i, FaultableCall call, After& after) {
    SimReader& r = readers[i];
    const uint64_t n = ++r.calls[static_cast<std::size_t>(call)];
    for (const auto& f : loaded->faults) {
        if (f.call != call || f.nth != n || f.reader != readerNames[i]) continue;
        if (!f.removeCard) return f.status;
        removeLocked(i, after);
        // What a reader's driver reports of an exchange it could not end.
        return SCARD_E_NOT_TRANSACTED;
    }
    return SCARD_S_SUCCESS;
}

// Under mu: the handle, or why it cannot reach its card (dead: removed or
// reset since it saw the card).
LONG live(SCARDHANDLE card, Handle*& h, bool resetCounts = true) {
    auto it = handles.find(card);
    if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
    h = &it->second;
    const SimReader& r = readers[h->reader];
    if (h->share == SCARD_SHARE_DIRECT && h->epoch == r.epoch) return SCARD_S_SUCCESS;
    if (!r.card || h->epoch != r.epoch) return SCARD_W_REMOVED_CARD;
    if (resetCounts && h->resets != r.resets) return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
}

// Under mu: the protocol a live handle's calls go by. pcscd keeps one for the
// card, which a direct handle opened before it was negotiated has too.
DWORD protocolOf(const Handle& h) {
    return h.share == SCARD_SHARE_DIRECT ? readers[h.reader].negotiated : h.protocol;
}

// A call that waits while another handle holds the reader's transaction.
bool waitsForLock(const SimReader& r, SCARDHANDLE h, LONG& rv) {
    if (r.lock == 0 || r.lock == h) return false;
    rv = block() ? kWouldBlock : SCARD_E_SHARING_VIOLATION;
    return true;
}

// A handle for a call that does not wait for a transaction: pcscd refuses it
// while another handle holds one.
LONG unlocked(SCARDHANDLE card, decltype(handles)::iterator it) {
    if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
    const SimReader& r = readers[it->second.reader];
    return r.lock != 0 && r.lock != card ? SCARD_E_SHARING_VIOLATION : SCARD_S_SUCCESS;
}

// The live handle of card, free of another handle's transaction; anything but
// SCARD_S_SUCCESS is the call's answer.
LONG usable(SCARDHANDLE card, Handle*& h) {
    LONG rv = live(card, h);
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
    // Another handle's transaction overrides what live() found: a handle whose card was reset
    // meanwhile waits first, and gets SCARD_W_RESET_CARD only when its call is repeated with the
    // reader free.
    if (waitsForLock(readers[h->reader], card, rv)) return rv;
    return rv;
}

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
    // Builds a multi-string: each name ends in a null and one more closes the list. Names "A" and
    // "B" take 5 bytes, and an empty list takes 1.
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
    // A repeated call first takes back the mark its blocked try left, then looks for a cancel. A
    // cancel is used up here and wins over a reader change that arrived along with it.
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
        // stateOf() has to stand on the left: with the operands swapped, the readers after the
        // first changed one would be skipped and their states left unfilled.
        any = stateOf(i, rs) || any;
    }
    if (any) return SCARD_S_SUCCESS;
    if (timeout == 0 || !currentAttempt) return SCARD_E_TIMEOUT;
    // The limit runs from the first try, not from this one. With 500 ms allowed and a repeat after
    // 200 ms, 300 ms remain; once the time is up block() refuses and the call times out.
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
        // The blocked call looks for its cancel only when it runs again, so the generation must
        // move to wake it although no reader has changed.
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

// A waiter: a timer on the waiting call's executor, cancelled there.
struct TimerWaker : Waker {
    explicit TimerWaker(asio::any_io_executor ex) : timer(ex) {}
    void wake() override {
        asio::post(timer.get_executor(), [self = shared_from()] { self->timer.cancel(); });
    }
    std::shared_ptr<TimerWaker> shared_from() { return self.lock(); }
    asio::steady_timer timer;
    std::weak_ptr<TimerWaker> self;
};

void runSchedule(std::shared_ptr<asio::steady_timer> timer, Clock::time_point start,
                 std::size_t next) {
    const auto& events = loaded->schedule;
    if (next >= events.size()) return;
    // Each time is measured from start, so delays do not add up: if the event at 1000 ms runs 20
    // ms late, one at 1500 ms is still due at 1500. An event whose time has passed runs at once,
    // in the order of the list.
    timer->expires_at(start + std::chrono::milliseconds(events[next].atMs));
    // The handler's copy of timer is what keeps it alive between events. An event that names an
    // unknown card or reader changes nothing, and the schedule goes on.
    timer->async_wait([timer, start, next](const boost::system::error_code& ec) {
        if (ec) return;
        const script::Event& e = loaded->schedule[next];
        if (e.card.empty())
            setCard(e.reader, false);
        else
            insertCard(e.reader, e.card);
        runSchedule(timer, start, next + 1);
    });
}

}  // namespace

Attempt* Attempt::current() {
    return currentAttempt;
}

// Keeps the attempt it replaces, so scopes may nest as long as they close in reverse order on the
// same thread.
Attempt::Scope::Scope(Attempt& a) : saved_(currentAttempt) {
    currentAttempt = &a;
}

Attempt::Scope::~Scope() {
    currentAttempt = saved_;
}

bool block(Clock::time_point until) {
    Attempt* a = currentAttempt;
    if (!a || Clock::now() >= until) return false;
    // Only the first block of a try records the line count, while until keeps the earliest of the
    // limits given.
    if (!a->blocked) {
        LineCapture* lines = LineCapture::current();
        a->linesBefore = lines ? lines->lines.size() : 0;
    }
    a->blocked = true;
    a->until = std::min(a->until, until);
    return true;
}

uint64_t generation() {
    return changes.load();
}

asio::awaitable<void> nextChange(asio::any_io_executor ex, uint64_t seen, Clock::time_point until,
                                 std::shared_ptr<Waker>& waker) {
    auto w = std::make_shared<TimerWaker>(ex);
    w->self = w;
    w->timer.expires_at(until);
    {
        std::lock_guard lock(mu);
        // Compared under mu, where changes are made: a change since seen returns at once, and a
        // later one finds w in waiters. Without the lock, a change could slip between the test and
        // the push and the wait would miss it. The block ends before the co_await, so mu is not
        // held while suspended.
        if (changes.load() != seen) co_return;
        waiters.push_back(w);
    }
    waker = w;
    // The tuple form turns a cancelled timer into a returned error code rather than an exception,
    // so the clean-up below runs for a wake as well as for a timeout.
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waker.reset();
    std::lock_guard lock(mu);
    // Finds something only after a timeout or a wake through waker, as changed() has already
    // emptied the list.
    waiters.erase(std::remove(waiters.begin(), waiters.end(), std::shared_ptr<Waker>(w)),
                  waiters.end());
}

void install(std::shared_ptr<const script::Script> s, bool forMock) {
    loaded = std::move(s);
    readerNames.clear();
    readers.clear();
    readers.resize(loaded->readers.size());
    for (std::size_t i = 0; i < loaded->readers.size(); ++i) {
        readerNames.push_back(loaded->readers[i].name);
        readers[i].def = &loaded->readers[i];
    }
    {
        After quiet;
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < readers.size(); ++i)
            if (const auto* card = loaded->card(loaded->readers[i].card))
                insertLocked(static_cast<int>(i), *card, quiet);
        // Cards there at the start raise no event, as a workstation's do not.
        quiet.events.clear();
        quiet.wake.clear();
        for (auto& r : readers) r.events = 0;
    }
    standsInForMock = forMock;
    pcsc::api() = entries();
}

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

bool owns(uint64_t value) {
    return (value & kOwnBit) != 0;
}

bool forMock() {
    return standsInForMock;
}

bool installed() {
    return loaded != nullptr;
}

const script::Script& current() {
    return *loaded;
}

void startSchedule(asio::any_io_executor ex) {
    if (!loaded || loaded->schedule.empty()) return;
    runSchedule(std::make_shared<asio::steady_timer>(ex), Clock::now(), 0);
}

const std::vector<std::string>& names() {
    return readerNames;
}

int indexOf(const std::string& name) {
    for (std::size_t i = 0; i < readerNames.size(); ++i)
        if (readerNames[i] == name) return static_cast<int>(i);
    return -1;
}

bool anyTransaction() {
    return locks.load() != 0;
}

bool present(int reader) {
    std::lock_guard lock(mu);
    // Accepts the -1 that indexOf() gives for an unknown name; any other value must be a valid
    // index.
    return reader >= 0 && readers[reader].card;
}

uint32_t stateWord(int reader) {
    std::lock_guard lock(mu);
    if (reader < 0) return SCARD_STATE_UNKNOWN;
    return flagsOf(reader) | (static_cast<DWORD>(readers[reader].events) << 16);
}

bool setCard(const std::string& reader, bool in, bool tell) {
    const int i = indexOf(reader);
    if (i < 0) return false;
    After after;
    std::lock_guard lock(mu);
    if (!in)
        removeLocked(i, after);
    else if (!readers[i].card)
        if (const auto* card = loaded->card(readers[i].def->spare)) insertLocked(i, *card, after);
    if (!tell) after.events.clear();
    return true;
}

std::string insertCard(const std::string& reader, const std::string& name) {
    const int i = indexOf(reader);
    if (i < 0) return "No reader named " + logfmt::quote(reader);
    const auto* card = loaded->card(name);
    if (!card) return "No card named " + logfmt::quote(name) + " in " + loaded->path;
    After after;
    std::lock_guard lock(mu);
    insertLocked(i, *card, after);
    return {};
}

std::string restoreCard(const std::string& reader) {
    const int i = indexOf(reader);
    if (i < 0) return "No reader named " + logfmt::quote(reader);
    After after;
    std::lock_guard lock(mu);
    SimReader& r = readers[i];
    // Taken out first, so that handles on the card it held see it gone and
    // watchers hear of it, whatever comes in.
    removeLocked(i, after);
    r.kept.clear();
    std::fill(std::begin(r.calls), std::end(r.calls), 0);
    if (const auto* card = loaded->card(r.def->card)) insertLocked(i, *card, after);
    return {};
}

}  // namespace corvane::readers::sim
