#pragma once
// The PC/SC threads of one connection in real mode: its worker, which makes
// its calls in request order on its own context, and the worker of the wait
// in flight, on a context of its own so that it can be cancelled. Mock mode
// leaves this empty.
//
// Threads: worker(), setWait() and close() on the connection's I/O thread;
// cancelWait() also from the read loop's side, so the wait is guarded.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::pcsc {
class Worker;
}

namespace corvane::readers {

class PcscThreads {
public:
    PcscThreads();
    ~PcscThreads();
    PcscThreads(const PcscThreads&) = delete;
    PcscThreads& operator=(const PcscThreads&) = delete;

    // The connection's worker, made on first use; nullptr, with the limit
    // line written on behalf of deviceID, when every context is in use (or
    // the connection has ended).
    pcsc::Worker* worker(const std::string& deviceID);

    // The wait in flight: set before it starts, taken back when it ends.
    void setWait(std::unique_ptr<pcsc::Worker> w);
    std::unique_ptr<pcsc::Worker> takeWait();
    // A wait that runs on the connection's own executor (the simulated
    // readers'): cancelWait() calls cancel, once, while it is set.
    void setWaitCancel(std::function<void()> cancel);
    void clearWaitCancel();
    // Ends the wait in flight: it answers false. True when there was one.
    bool cancelWait();

    // The connection has ended: the wait is cancelled, release runs last on
    // the worker (if there is one), and the worker ends after it.
    void close(std::function<void()> release);
    bool closed() const { return closed_; }

private:
    std::unique_ptr<pcsc::Worker> worker_;
    std::mutex waitMu_;  // guards wait_ and waitCancelled_
    std::unique_ptr<pcsc::Worker> wait_;
    std::function<void()> waitCancel_;
    bool waitCancelled_ = false;
    bool closed_ = false;
};

// The line written when every PC/SC context is in use.
void logContextLimit(const std::string& deviceID);

}  // namespace corvane::readers
