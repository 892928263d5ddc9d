#pragma once
// The PC/SC contexts a connection establishes through the SCard methods
// (scard.cpp), and the card handles opened through each: what a page's
// smart-card API holds, one for one. In real mode a context holds a PC/SC
// context of its own only while it has a card handle or a call that needs
// one: its status changes are answered by the service's watch of the readers
// (status_waits.h), and the calls that need a PC/SC context only while they
// run (establishing, listing the readers) are made on the watch's thread.
// The first context of a connection with a thread of its own lives at home,
// on that thread: its card calls are made there at once, as the connection's
// own calls are, on the thread's PC/SC context, which is let go again once
// neither the context nor the connection's aliases hold a card. Every other
// context is given a worker of its own when it connects to a card (a place
// in the context budget), on whose thread every call on it and on its
// handles is then made, in order, beside the connection's other calls; the
// worker goes with its last handle. In mock mode there are no workers and
// everything is done at once on the I/O thread, over the simulated readers.
//
// Threads: the table of contexts is kept on the connection's I/O thread
// (routing a call, cancelling, closing); a context's handles on the
// context's own thread only. What the contexts of a connection share across
// their threads (ContextsShared) has a lock of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "pcsc/pcsc.h"
#include "pcsc/worker.h"

namespace corvane::readers {

// Contexts one connection may hold at once, and card handles one context.
inline constexpr std::size_t kContextsPerConnection = 8;
inline constexpr std::size_t kHandlesPerContext = 16;

// The status changes and transaction waits of one context, counted as they
// are routed and as they return, so that SCardCancel ends those in flight
// when it comes and never a later one. Thread-safe.
class ContextWaits : public std::enable_shared_from_this<ContextWaits> {
public:
    void begun();  // on the I/O thread, as such a call is routed
    void ended();  // on the context's thread, once it has returned
    // Ends the context's status changes that the service's watch answers, at
    // once, and makes SCardCancel on its PC/SC context, repeated on a
    // background thread until every other wait begun so far has returned
    // (for at most a second): a call that had not reached the PC/SC layer
    // yet would wait on. False when none was waiting.
    bool cancel();
    // The PC/SC context's handle, for cancelling from other threads; set on
    // the context's thread (mock mode: the simulated readers' context).
    std::atomic<SCARDCONTEXT> handle{0};

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t begun_ = 0, ended_ = 0;  // guarded by m_
    uint64_t cancelling_ = 0;         // the waits a loop cancels up to; guarded by m_
};

// What the contexts of one connection share across their threads: their
// handles, which context and reader each belongs to and whether it holds a
// transaction. The I/O thread reads it to route and refuse calls; each
// context's thread writes it for its own handles. Each context keeps it, so
// that what runs on a context's thread after the connection has gone still
// finds it.
struct ContextsShared {
    // Handles open, or being opened, over every context: the connection's
    // bound counts them.
    std::atomic<std::size_t> reserved{0};
    std::atomic<uint32_t> nextHandle{1};  // handle ids, never reused

    struct Handle {
        uint32_t context = 0;
        std::string reader;
        bool inTransaction = false;
        // Exclusive access: bound as a transaction is (the card kept from
        // every other program), from its connect or reconnect on.
        bool exclusive = false;
        std::chrono::steady_clock::time_point begun, lastExchange;
        std::chrono::steady_clock::time_point exclusiveSince, exclusiveExchange;
        bool ending = false;  // the service is ending what it holds (overdue)
        // Why the service ended its exclusive access, for its next call.
        std::string ended;
    };
    void opened(uint32_t handle, uint32_t context, const std::string& reader,
                bool exclusive = false);
    // Its share mode after a reconnect.
    void shared(uint32_t handle, bool exclusive);
    // Why the service ended the handle's exclusive access, once: "" when it
    // did not (or it was told already).
    std::string takeEnded(uint32_t handle);
    void closed(uint32_t handle);
    std::optional<Handle> find(uint32_t handle);

    void began(uint32_t handle);
    void exchanged(uint32_t handle);
    void ended(uint32_t handle);
    // A handle other than except that holds a transaction on reader, or 0.
    uint32_t heldOn(const std::string& reader, uint32_t except);
    // How many handles the context has open, or is opening.
    std::size_t handlesOf(uint32_t context);
    // When the first transaction or exclusive access of the context's
    // handles is past its time, or max.
    std::chrono::steady_clock::time_point dueOn(uint32_t context, std::chrono::milliseconds idle,
                                                std::chrono::milliseconds max);
    // The handles whose transaction or exclusive access is past its time,
    // with the context of each, marked as ending; next receives when to look
    // again: when the next one is due, or an idle time from now while one is
    // being ended.
    std::vector<std::pair<uint32_t, uint32_t>> overdue(std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds idle,
                                                       std::chrono::milliseconds max,
                                                       std::chrono::steady_clock::time_point& next);
    // Why the handle's transaction is overdue, or "" when it is not (any
    // more): on the handle's context's thread, before ending it.
    std::string overdueReason(uint32_t handle, std::chrono::steady_clock::time_point now,
                              std::chrono::milliseconds idle, std::chrono::milliseconds max);
    // The same for its exclusive access.
    std::string exclusiveOverdue(uint32_t handle, std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds idle, std::chrono::milliseconds max);
    // Its exclusive access was ended by the service, for why.
    void exclusiveEnded(uint32_t handle, std::string why);

private:
    std::mutex m_;
    std::map<uint32_t, Handle> handles_;  // guarded by m_
};

// One card handle of a context.
struct ScardHandle {
    std::string reader;
    pcsc::Card card;
};

// One context, as SCardEstablishContext made it. In real mode its calls are
// made on the PC/SC context of the thread they run on: the connection's own
// thread for a context at home (which the connection's other calls use too
// and which its place in the budget already counts), its worker while it has
// one, the watch's thread for the calls it makes without one. In mock mode
// it is a context of the simulated readers.
struct ScardContext {
    uint32_t id = 0;
    bool atHome = false;
    bool simulated = false;  // mock mode: own is its context
    std::shared_ptr<ContextsShared> shared;
    std::shared_ptr<ContextWaits> waits = std::make_shared<ContextWaits>();
    // Real mode: its use of the service's watch of the readers.
    std::shared_ptr<void> watch;
    // SCardEstablishContext succeeded (on the thread it ran on).
    std::atomic<bool> established{false};
    // On the context's thread only.
    pcsc::Context own;  // mock mode
    std::map<uint32_t, ScardHandle> handles;

    // Establishes it: in mock mode its own; in real mode the PC/SC context
    // of the thread, which is looked at first, and made anew if the PC/SC
    // service no longer knows it (it was restarted).
    pcsc::Status establish();
    // The PC/SC context its calls are made on; null, with the failure,
    // when there is none.
    const pcsc::Context* context(pcsc::Status& failure);
    // A call on it came back with st: in real mode, a context the PC/SC
    // service no longer knows is established anew for the thread's next
    // call.
    void called(const pcsc::Status& st);

    // Every handle disconnected (leaving its card) and its own PC/SC
    // context released: on the context's thread.
    void releaseAll();
};

class ScardContexts {
public:
    ScardContexts();
    ~ScardContexts();
    ScardContexts(const ScardContexts&) = delete;
    ScardContexts& operator=(const ScardContexts&) = delete;

    // A new context, and where it is established (in real mode the watch's
    // thread; none in mock mode), or nullopt with the reason it was refused:
    // code is SCARD_E_NO_MEMORY past the connection's bound (or when the
    // service's watch cannot be started).
    struct Made {
        std::shared_ptr<ScardContext> context;
        pcsc::Worker* worker = nullptr;
        long refusal = 0;
        std::string reason;
    };
    // home: the caller's thread may hold its handles (real mode, the
    // connection's own thread); the first such context is made at home.
    Made make(bool mock, bool home, const std::string& deviceID);
    // The context of id, and its worker if it has one now; null when there
    // is no such context (or it is being released).
    std::shared_ptr<ScardContext> find(uint32_t id, pcsc::Worker** worker = nullptr);
    // The context's worker, started if it has none (real mode, a context
    // not at home, for a call that needs a PC/SC context of its own): a
    // place in the budget, or null with the limit line written on behalf of
    // deviceID when every one is in use.
    pcsc::Worker* ownWorker(uint32_t id, const std::string& deviceID);
    // A call routed to the context's worker, and its return (on the I/O
    // thread): the worker goes once none is in flight and the context has
    // no handle left.
    void calling(uint32_t id);
    void returned(uint32_t id);
    // Whether id is the context at home.
    bool atHome(uint32_t id) const { return id != 0 && id == home_; }
    // The context is being released: no later request finds it, but the
    // connection's end still reaches it until erase(). Its worker is handed
    // back, to be kept until the release has run on it (nullptr in mock mode
    // and at home).
    std::shared_ptr<pcsc::Worker> release(uint32_t id);
    // Forgets the context, once its release has run (or it could not be
    // established).
    void erase(uint32_t id);
    std::size_t size() const { return entries_.size(); }

    // The connection has ended: waits in flight are cancelled, and on each
    // context's thread its handles are disconnected (leaving their cards)
    // and its context released; the workers end after that.
    void close();
    bool closed() const { return closed_; }

    const std::shared_ptr<ContextsShared> shared = std::make_shared<ContextsShared>();
    // Ends transactions held past their time (scard.cpp); on the I/O thread.
    std::unique_ptr<boost::asio::steady_timer> transactionTimer;
    bool watchingTransactions = false;

private:
    struct Entry {
        std::shared_ptr<ScardContext> context;
        std::shared_ptr<pcsc::Worker> worker;
        int calls = 0;  // routed to the worker and not returned
        bool released = false;
    };
    std::map<uint32_t, Entry> entries_;
    uint32_t nextContext_ = 1;
    uint32_t home_ = 0;  // the context at home, or 0
    bool closed_ = false;
};

// A card handle on a reader, counted among the reader's (over every
// connection) while the ticket lives; null when the reader has bound of them
// already.
std::shared_ptr<void> readerHandleTicket(const std::string& reader, std::size_t bound);

}  // namespace corvane::readers
