#pragma once
// A thread of its own for one connection in real mode. The connection's
// session runs on the thread's io_context, and its PC/SC calls are made there
// too, in between, on the thread's own PC/SC context: a request and its card
// call need no hand-off between threads, so the card's answer wakes the
// thread that writes it. Each holds a place in the context budget from its
// start until its context is released; while none is free, a connection is
// served on the shared I/O threads and hands its calls to a PC/SC worker.
//
// A PC/SC call blocks the thread, and so only its own connection: its reads,
// its pings and its deadlines wait for the call's answer. A client that goes
// meanwhile is noticed by the hang-up watch (hangup_watch.h), which may give
// the thread up: its place in the budget is then written off (abandon()).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "pcsc/worker.h"

namespace corvane::connection {

// The way into a session's thread from other threads: a post while the
// thread's io_context runs, nothing once the thread has ended (its
// io_context is then gone with it). What is posted holds no session but
// weakly, so that a session is only ever held, and so ended, on its thread.
class LoopGate {
public:
    explicit LoopGate(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // False (fn dropped here) once the gate is shut.
    bool post(std::function<void()> fn);
    // The thread ends: nothing is posted after this returns.
    void shut();

private:
    std::mutex m_;
    bool shut_ = false;  // guarded by m_
    const boost::asio::any_io_executor ex_;
};

class OwnThread : public std::enable_shared_from_this<OwnThread> {
public:
    // A thread for a connection, holding slot, with first to run on it;
    // nullptr (logged) when no thread can be started. The thread ends once
    // its io_context has nothing left to do.
    static std::shared_ptr<OwnThread> start(pcsc::BudgetSlot slot,
                                            std::function<void(boost::asio::io_context&)> first);

    // Stops every connection's thread and waits until each has ended, for a
    // service that goes away with connections still open.
    static void stopAll();
    // How many run now.
    static std::size_t running();

    // The thread running the caller, when it is a connection's own.
    static std::weak_ptr<OwnThread> current();

    explicit OwnThread(pcsc::BudgetSlot slot);

    // The thread is inside a request's calls. From any thread.
    bool busy() const { return context_.busy(); }
    // Runs fn while the thread is inside a request's calls, which do not
    // return meanwhile: its session's state is fn's to read and change.
    // False (fn not run) when the thread is not in such calls.
    template <class F>
    bool whileBusy(F&& fn) {
        return context_.whileBusy(std::forward<F>(fn));
    }
    // Asks its calls that wait for a transaction of the service to give up.
    void cancelWaits() { context_.cancel(); }
    const std::shared_ptr<LoopGate>& gate() const { return gate_; }
    // Its client has gone while it is busy: its place in the context budget
    // goes back now (see BudgetSlot::abandon). From any thread.
    bool abandon();

private:
    void run();

    pcsc::ThreadContext context_;  // used on the thread only, but for busy()
    // Gone on the thread itself, before its PC/SC context: what its handlers
    // hold (the session, its cards) goes with it.
    std::unique_ptr<boost::asio::io_context> ioc_;
    const std::shared_ptr<LoopGate> gate_;
    std::mutex slotMu_;  // guards slot_, which abandon() reaches from elsewhere
    std::optional<pcsc::BudgetSlot> slot_;
};

}  // namespace corvane::connection
