// The lock over pcsc-lite's lists of card handles and the register of the
// service's own transactions, which the PC/SC wrappers share.
#include "pcsc/handle_lists.h"

#include <algorithm>

#include "common/log.h"
#include "pcsc/worker.h"
#include "pcsc/writer_first_lock.h"

namespace corvane::pcsc::detail {

// ---- pcsc-lite's lists of card handles --------------------------------------
//
// pcsc-lite keeps the card handles of every context of a process in lists of
// its own. Each call that names a handle looks it up through all of them,
// under a lock of the library's; SCardConnect and SCardDisconnect add to and
// take from their context's list without that lock, and SCardReleaseContext
// frees a list that a disconnect on another thread may be reading. Two
// threads doing either at once can leave one of them walking freed memory,
// whatever context each uses. So the calls that change the lists (connect,
// disconnect, release) are made alone, on the exclusive side of one lock for
// the process, and the calls that only name a handle beside one another, on
// its shared side. Writers go first, so that a stream of exchanges never
// keeps a client's release waiting; no call holds a side for longer than its
// card takes.
//
// No side is held while a call waits for a transaction: the service's own
// transactions are registered below, and a call that would wait for one
// waits here, outside the lock, on a condition variable that the
// transaction's end wakes (or the caller's cancel); behind another program's
// transaction the calls come back at once (PCSCLITE_NO_BLOCKING) and are made
// again every 100 ms, as the library itself would. SCardBeginTransaction,
// which waits in the library whatever it is told, is made once the handle's
// status says the reader is free. SCardConnect is the exception: pcscd makes
// it wait for another program's transaction, so it is made outside the lock
// (see Context::connect).
// Never destroyed: a thread written off while its call had not returned may
namespace {
WriterFirstLock& lists() {
    static WriterFirstLock* l = new WriterFirstLock;
    return *l;
}
}  // namespace

bool listed() {
    return api().processWideHandles;
}

ListsHeld::ListsHeld(bool alone) : held_(listed()), alone_(alone) {
    if (!held_) return;
    if (alone)
        lists().lockAlone();
    else
        lists().lockShared();
}

ListsHeld::~ListsHeld() {
    if (!held_) return;
    if (alone_)
        lists().unlockAlone();
    else
        lists().unlockShared();
}

thread_local uint64_t currentParty = 0;

bool waitsForItself(const OwnTransaction& t) {
    return t.thread == std::this_thread::get_id() || (currentParty && t.party == currentParty);
}

std::mutex ownMu;
std::condition_variable ownChanged;
std::map<SCARDHANDLE, OwnTransaction> own;

// A handle of the service other than except in a transaction on reader.
const OwnTransaction* ownOn(const std::string& reader, SCARDHANDLE except) {
    for (const auto& [h, t] : own)
        if (h != except && t.reader == reader) return &t;
    return nullptr;
}

bool callerCancelled() {
    const ThreadContext* t = thisContext();
    return t && t->cancelled();
}

void waitOwn(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until) {
    if (WhileWaiting* w = WhileWaiting::current()) {
        const auto due = w->due();
        if (due <= std::chrono::steady_clock::now()) {
            lock.unlock();
            w->end();
            lock.lock();
            return;
        }
        until = std::min(until, due);
    }
    if (until == std::chrono::steady_clock::time_point::max())
        ownChanged.wait(lock);
    else
        ownChanged.wait_until(lock, until);
}

bool waitForOwn(const std::string& reader, SCARDHANDLE except, long& why) {
    std::unique_lock lock(ownMu);
    for (;;) {
        const OwnTransaction* t = ownOn(reader, except);
        if (!t) return true;
        if (waitsForItself(*t)) {
            why = SCARD_E_SHARING_VIOLATION;
            return false;
        }
        if (callerCancelled()) {
            why = SCARD_E_CANCELLED;
            return false;
        }
        waitOwn(lock);
    }
}

bool waitToRetry(const std::string& reader, SCARDHANDLE handle, long& rv) {
    std::unique_lock lock(ownMu);
    if (ownOn(reader, handle)) {
        lock.unlock();
        return waitForOwn(reader, handle, rv);
    }
    // Another program's transaction (or exclusive handle): as the library polls.
    waitOwn(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (!callerCancelled()) return true;
    rv = SCARD_E_CANCELLED;
    return false;
}

// Whether the calling thread is the owner's; a call elsewhere is a fault of
// the caller's, written once a process.
bool onOwner(const std::thread::id& owner, const char* what) {
    if (!listed() || owner == std::this_thread::get_id()) return true;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        logf("A PC/SC {} was used on a thread other than its context's: refused", what);
    return false;
}

void forgetOwn(SCARDHANDLE h) {
    {
        std::lock_guard lock(ownMu);
        if (own.erase(h) == 0) return;
    }
    ownChanged.notify_all();
}

void forgetContext(SCARDCONTEXT c) {
    {
        std::lock_guard lock(ownMu);
        if (std::erase_if(own, [c](const auto& e) { return e.second.context == c; }) == 0) return;
    }
    ownChanged.notify_all();
}

}  // namespace corvane::pcsc::detail

namespace corvane::pcsc {

using namespace detail;

namespace {
thread_local WhileWaiting* currentWhileWaiting = nullptr;
}  // namespace

WhileWaiting::WhileWaiting(FunctionRef<std::chrono::steady_clock::time_point()> due,
                           FunctionRef<void()> end)
    : saved_(currentWhileWaiting), due_(due), end_(end) {
    currentWhileWaiting = this;
}

WhileWaiting::~WhileWaiting() {
    currentWhileWaiting = saved_;
}

WhileWaiting* WhileWaiting::current() {
    WhileWaiting* w = currentWhileWaiting;
    return w && !w->ending_ ? w : nullptr;
}

void WhileWaiting::end() {
    // What it ends makes PC/SC calls that may wait again: without it.
    ending_ = true;
    end_();
    ending_ = false;
}

Party::Party(uint64_t page) : saved_(currentParty) {
    currentParty = page;
}

Party::~Party() {
    currentParty = saved_;
}

std::size_t transactionsHeld() {
    std::lock_guard lock(ownMu);
    std::size_t n = 0;
    for (const auto& [h, t] : own) n += t.held;
    return n;
}

void wakeTransactionWaiters() {
    // Taken and given back, so that a waiter between its check and its wait
    // is not missed.
    { std::lock_guard lock(ownMu); }
    ownChanged.notify_all();
}

}  // namespace corvane::pcsc
