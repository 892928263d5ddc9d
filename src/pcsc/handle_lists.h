#pragma once
// What the PC/SC wrappers (pcsc.cpp, card.cpp) share: the one lock over
// pcsc-lite's lists of card handles, and the register of the service's own
// transactions that a call behind one of them waits on (handle_lists.cpp
// says why). Not for use outside pcsc/.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pcsc/pcsc.h"

namespace corvane::pcsc::detail {

// Whether calls go through pcsc-lite's process-wide lists (the real library).
bool listed();

// A call on the lists' shared side (naming a handle) or alone (changing them);
// nothing with entry points other than pcsc-lite's.
class ListsHeld {
public:
    explicit ListsHeld(bool alone);
    ~ListsHeld();
    ListsHeld(const ListsHeld&) = delete;
    ListsHeld& operator=(const ListsHeld&) = delete;

private:
    bool held_, alone_;
};

// The transactions the service's handles hold, or are beginning, by handle.
struct OwnTransaction {
    std::string reader;
    SCARDCONTEXT context = 0;
    std::thread::id thread;  // the thread of the handle's context
    uint64_t party = 0;      // the page it was begun for
    bool held = false;       // else being begun
};
extern thread_local uint64_t currentParty;
extern std::mutex ownMu;
extern std::condition_variable ownChanged;
extern std::map<SCARDHANDLE, OwnTransaction> own;  // guarded by ownMu

// Whether waiting for t would wait for the caller itself: its own thread's
// transaction, or its page's.
bool waitsForItself(const OwnTransaction& t);
// A handle of the service other than except in a transaction on reader.
const OwnTransaction* ownOn(const std::string& reader, SCARDHANDLE except);
bool callerCancelled();

// Waits on ownChanged, lock held on ownMu, until woken or until; where the
// caller has something to end while it waits (WhileWaiting), until that is
// due too, and when it is, ends it with ownMu given back instead of waiting.
// Its caller looks at what it waits for again either way.
void waitOwn(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until =
                                                     std::chrono::steady_clock::time_point::max());

// Waits, outside the lists' lock, while a transaction of another of the
// service's handles holds reader. False when waiting makes no sense: the
// transaction is this thread's own (it could never end meanwhile) or the
// caller was cancelled; why says which.
bool waitForOwn(const std::string& reader, SCARDHANDLE except, long& why);

// After a call came back with a sharing violation, before it is made again:
// while a transaction of the service holds the reader, until it ends; else
// (another program's) for the library's own poll interval. False when the
// call should answer the violation (or a cancel) instead.
bool waitToRetry(const std::string& reader, SCARDHANDLE handle, long& rv);

// Whether the calling thread is the owner's; a call elsewhere is a fault of
// the caller's, written once a process.
bool onOwner(const std::thread::id& owner, const char* what);
constexpr LONG kWrongThread = SCARD_F_INTERNAL_ERROR;

void forgetOwn(SCARDHANDLE h);
void forgetContext(SCARDCONTEXT c);

// An entry point left out (the mock readers leave out what they do not
// simulate) answers SCARD_E_UNSUPPORTED_FEATURE.
template <class Fn, class... Args>
LONG invoke(Fn fn, Args... args) {
    return fn ? fn(args...) : static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}

// Makes call on the lists' shared side, again while it comes back with a
// sharing violation (another handle's transaction or exclusive access), as
// pcsc-lite would in blocking mode, waiting outside the lock in between.
template <class F>
LONG sharedRetrying(const std::string& reader, SCARDHANDLE handle, F&& call) {
    for (;;) {
        LONG rv;
        {
            ListsHeld shared(false);
            rv = call();
        }
        long why = rv;
        if (rv != SCARD_E_SHARING_VIOLATION || !listed() || !waitToRetry(reader, handle, why))
            return static_cast<LONG>(why);
    }
}

}  // namespace corvane::pcsc::detail
