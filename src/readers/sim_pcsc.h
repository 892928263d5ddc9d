#pragma once
// The simulated readers of a card script, as a PC/SC service of their own:
// the script's readers and cards, handles shared or exclusive, transactions,
// dispositions, reader event counts, status changes and the faults the
// script declares. In this mode the PC/SC wrappers reach these entry points
// (install()), so the handlers of real mode answer on them unchanged.
//
// Nothing here blocks a thread. A call that would wait in pcscd (a status
// change with nothing new, a card behind another handle's transaction)
// marks the attempt it runs in as blocked, with the time it may wait until,
// and answers at once; the backend drops that attempt's answer and lines,
// waits on its executor for the next change of the readers (or that time,
// or a cancel) and makes the call again. A call made outside an attempt
// never waits: it answers as though the time had run out. Thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pcsc/pcsc.h"
#include "readers/card_script.h"

namespace corvane::readers::sim {

using Clock = std::chrono::steady_clock;

// One try at a call, on the thread that makes it.
struct Attempt {
    Clock::time_point start = Clock::now();  // of the first try: time limits count from it
    bool cancelled = false;                  // a presence wait was cancelled
    bool blocked = false;
    Clock::time_point until = Clock::time_point::max();  // when blocked
    std::size_t linesBefore = 0;  // lines the try had written when it blocked
    bool cancellable = false;     // blocked in a wait SCardCancel may end

    // The attempt this thread runs in, or nullptr.
    static Attempt* current();
    class Scope {
    public:
        explicit Scope(Attempt& a);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Attempt* saved_;
    };
};

// Inside an attempt: marks it blocked until the next change or until, and
// answers true. Outside one (or past until): false, the caller answers
// without waiting.
bool block(Clock::time_point until = Clock::time_point::max());

// Counts changes of the readers; a waiter compares it with what its try saw.
uint64_t generation();
// Until the readers change after generation seen, until passes, or wake()
// is called on the returned waker.
struct Waker {
    virtual ~Waker() = default;
    virtual void wake() = 0;
};
boost::asio::awaitable<void> nextChange(boost::asio::any_io_executor ex, uint64_t seen,
                                        Clock::time_point until, std::shared_ptr<Waker>& waker);

// Loads the script's readers and points the PC/SC wrappers at them, for the
// rest of the process. With forMock, the script stands in for plain mock
// mode's readers (mock_pcsc.h), which then share the wrappers with it.
void install(std::shared_ptr<const script::Script> s, bool forMock = false);
bool installed();
// Whether the script installed is the one plain mock mode made.
bool forMock();
const script::Script& current();
// The simulated readers' entry points, and whether a context or card handle
// is theirs: their values carry a bit of their own, so that they can share
// the wrappers with the mock readers'.
const pcsc::Api& entries();
bool owns(uint64_t contextOrHandle);

// Starts the script's schedule, its times counted from now.
void startSchedule(boost::asio::any_io_executor ex);

// The readers' names in the script's order.
const std::vector<std::string>& names();
int indexOf(const std::string& name);
// Whether any handle holds a transaction: only then can a card call wait.
bool anyTransaction();
// Whether a card is in the reader.
bool present(int reader);
// The reader's state word as a status change answers it (flags and count).
uint32_t stateWord(int reader);

// SimulateCard: puts the reader's spare card in, or takes the card out.
// False for a name that is no reader. Without tell, watchers hear nothing of
// it (a test's own setting of the readers).
bool setCard(const std::string& reader, bool present, bool tell = true);
// InsertCard: puts the named card into the reader, in place of the card it
// holds. "" on success, else why not.
std::string insertCard(const std::string& reader, const std::string& card);
// RestoreCard: the reader as the script starts it: the cards it kept
// forgotten (their PIN tries, their sequences), the card it starts with put
// in anew (or none), its faults' call counts at 0. Its event count goes on,
// as a reader's does. "" on success, else why not.
std::string restoreCard(const std::string& reader);

}  // namespace corvane::readers::sim
