#pragma once
// What the simulated readers' entry points (sim_pcsc.cpp) and their state and
// controls (sim_state.cpp) share: the readers, the handles and contexts, under
// one lock, and the steps a call takes on them. Not for use outside them.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "readers/sim_pcsc.h"
#include "readers/watchers.h"

namespace corvane::readers::sim::detail {

using script::Bytes;
using script::CardState;
using script::FaultableCall;

// The bit every context and card handle of the simulated readers carries.
constexpr uint64_t kOwnBit = uint64_t{1} << 30;

// What a try answers when it blocked; its answer is dropped.
constexpr LONG kWouldBlock = SCARD_E_SHARING_VIOLATION;
// The state flags a status change compares.
constexpr DWORD kCompared = SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE |
                            SCARD_STATE_INUSE | SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;

extern thread_local Attempt* currentAttempt;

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

extern std::mutex mu;
extern std::shared_ptr<const script::Script> loaded;  // set once, before any call
extern std::vector<std::string> readerNames;          // set once
extern std::vector<SimReader> readers;                // guarded by mu
extern std::map<SCARDHANDLE, Handle> handles;         // guarded by mu
extern SCARDHANDLE nextHandle;                        // guarded by mu
extern SCARDCONTEXT nextContext;                      // guarded by mu
extern bool standsInForMock;                          // set once
extern std::set<SCARDCONTEXT> contexts;               // guarded by mu
extern std::multiset<SCARDCONTEXT> waiting;           // contexts with a status change blocked
extern std::set<SCARDCONTEXT> cancelled;              // ... and SCardCancel since
extern std::vector<std::shared_ptr<Waker>> waiters;   // guarded by mu
extern std::atomic<uint64_t> changes;
extern std::atomic<int> locks;

bool blockedAlready();
// Under mu: the readers changed.
void changed(After& after);
void setLock(SimReader& r, SCARDHANDLE h, After& after);
void removeLocked(int i, After& after);
void insertLocked(int i, const script::CardDef& def, After& after);
// The card restarts (a reset, or a power cycle as pcscd makes it): its
// sequences and PIN state, and every handle but keep (null: none) answers
// reset-card until reconnected.
void resetLocked(SimReader& r, Handle* keep, After& after);
// The state flags of a reader, without the count.
DWORD flagsOf(int i);
LONG copyOut(const void* src, DWORD n, void* out, DWORD capacity, LPDWORD len);
// Under mu: the fault the script declares for this call on the reader, or
// success. A removal in the middle of the call takes the card out.
LONG fault(int i, FaultableCall call, After& after);
// Under mu: the handle, or why it cannot reach its card (dead: removed or
// reset since it saw the card).
LONG live(SCARDHANDLE card, Handle*& h, bool resetCounts = true);
// Under mu: the protocol a live handle's calls go by. pcscd keeps one for the
// card, which a direct handle opened before it was negotiated has too.
DWORD protocolOf(const Handle& h);
// A call that waits while another handle holds the reader's transaction.
bool waitsForLock(const SimReader& r, SCARDHANDLE h, LONG& rv);
// A handle for a call that does not wait for a transaction: pcscd refuses it
// while another handle holds one.
LONG unlocked(SCARDHANDLE card, std::map<SCARDHANDLE, Handle>::iterator it);
// The live handle of card, free of another handle's transaction; anything but
// SCARD_S_SUCCESS is the call's answer.
LONG usable(SCARDHANDLE card, Handle*& h);

}  // namespace corvane::readers::sim::detail
