#pragma once
// The running service: its settings, its I/O threads (one io_context each,
// their number following the connections) and its HTTP front. Start-up makes one and runs it on the
// main thread; tests run one in their own process, with the settings they choose. One at a time:
// the service sets the process-wide budgets from its settings and hears from the hub when clients
// come and go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/settings.h"
#include "consent/gate.h"
#include "http/server.h"
#include "platform/listeners.h"
#include "platform/stop_requests.h"

namespace corvane::app {

// How many I/O threads serve the network. A connection is served all its
// life on the loop it was accepted on (its PC/SC context and mock handles
// are its thread's, and a socket cannot always leave its loop), so the loop
// is chosen before the accept: the loops in turn, as many of them as the
// connections served on loops ask for, one for every perThread of them,
// from `base` up to `most`. A loop past the first `base` runs a thread
// only while it has something to serve: once its last connection has gone
// and nothing came for `linger`, the thread ends, and a later connection
// sent there starts one again. The first `base` always run, sleeping while
// idle; no thread wakes for nothing.
struct IoThreads {
    unsigned base = 2;
    unsigned most = 2;
    unsigned perThread = 2;
    std::chrono::milliseconds linger{500};

    // -io-threads N: N threads from the start, and never more.
    static IoThreads fixed(unsigned n);
    // The default: two, and up to one per processor the service may use.
    static IoThreads followingLoad(std::size_t processors);
};

class Service {
public:
    // With processors given ("-pin-threads"), I/O thread i keeps to
    // processors[i % size], and so do the threads it starts (a connection's
    // own, the PC/SC workers). Without, every thread goes where the system
    // puts it, and can move off a processor another program keeps busy.
    Service(Settings settings, IoThreads threads, std::vector<int> processors = {});
    Service(Settings settings, unsigned ioThreads, std::vector<int> processors = {})
        : Service(std::move(settings), IoThreads::fixed(ioThreads), std::move(processors)) {}
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds host:port; on failure err holds the text for "Server error: %v".
    bool listen(const std::string& host, const std::string& port, std::string& err);
    // Serves on listening sockets a service manager passed (socket
    // activation); their addresses, "127.0.0.1:5200", for the start-up line.
    bool adopt(const std::vector<platform::PassedListener>& passed,
               std::vector<std::string>& addresses, std::string& err);
    // The port the listeners are bound to.
    unsigned short port() const;
    http::Server& server() { return server_; }
    const Settings& settings() const { return settings_; }

    // Accepts and runs the I/O threads, the calling thread among them;
    // returns when stop() is called.
    void run();
    // The same on threads of its own; returns at once.
    void start();
    // Ends the loops; the threads are joined by the destructor.
    void stop();

    // The I/O threads running now (the caller of run() among them).
    std::size_t ioThreadsRunning() const;

    // On a stop request (platform/stop_requests.h: SIGTERM, SIGINT and SIGHUP
    // on Linux): "Shutting down (SIGTERM)", no more
    // accepting, every client closed with 1001 (its wait cancelled, its cards
    // and context released), then the process exits with 0, within a second
    // whatever is left. A second request ends it at once.
    void stopOnSignals();

private:
    // Ephemeral mode: the last client leaving ends the process, and so does
    // no client for the idle timeout, counted from the start and from each
    // time the last one left.
    void watchClients();
    void idleClock(bool run);
    // One loop and the thread that runs it while it has work.
    struct Loop {
        std::unique_ptr<boost::asio::io_context> ioc;
        std::thread thread;
        enum class State { Stopped, Running, Lingering } state = State::Stopped;
        bool wanted = false;  // something was handed to it since it last ran
    };
    std::size_t chooseLoop();
    std::shared_ptr<void> enterLoop(std::size_t i);
    void startLoop(std::size_t i);  // with loopsMu_ held
    void loopThread(std::size_t i);
    void baseThread(std::size_t i);
    void warmLoops();
    void runLoop(std::size_t i);
    void shutdown(const platform::StopRequest& request);
    void exitWhenDone(std::chrono::steady_clock::time_point until);
    void startGate();
    std::unique_ptr<platform::StopRequests> stops_;
    std::unique_ptr<boost::asio::steady_timer> exitTimer_;
    std::shared_ptr<boost::asio::steady_timer> idleTimer_;
    Settings settings_;
    const IoThreads threads_;
    std::vector<Loop> loops_;
    mutable std::mutex loopsMu_;  // guards the loops' threads and states, and what follows
    std::condition_variable loopsCv_;
    bool stopping_ = false;
    std::size_t nextLoop_ = 0;
    std::thread warm_;  // makes the descriptors of the loops past the first
    // The first threads_.base loops never run out of work.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<int> processors_;  // I/O thread i keeps to processors_[i % size]
    http::Server server_;
    // With an origin store: the origins the user allowed, and the questions
    // to the user. Last, so that it goes first: it answers the connections
    // still waiting on their io_contexts.
    std::unique_ptr<consent::Gate> gate_;
};

}  // namespace corvane::app
