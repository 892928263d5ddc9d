#pragma once
// The running service: its settings, its I/O threads (one io_context each)
// and its HTTP front. Start-up makes one and runs it on the main thread;
// tests run one in their own process, with the settings they choose. One at
// a time: the service sets the process-wide budgets from its settings and
// hears from the hub when clients come and go.
#include <memory>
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

class Service {
public:
    // With processors given ("-pin-threads"), I/O thread i keeps to
    // processors[i % size], and so do the threads it starts (a connection's
    // own, the PC/SC workers). Without, every thread goes where the system
    // puts it, and can move off a processor another program keeps busy.
    Service(Settings settings, unsigned ioThreads, std::vector<int> processors = {});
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
    void runThread(std::size_t i);
    void shutdown(const platform::StopRequest& request);
    void exitWhenDone(std::chrono::steady_clock::time_point until);
    void startGate();
    std::unique_ptr<platform::StopRequests> stops_;
    std::unique_ptr<boost::asio::steady_timer> exitTimer_;
    std::shared_ptr<boost::asio::steady_timer> idleTimer_;
    Settings settings_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<int> processors_;  // I/O thread i keeps to processors_[i % size]
    http::Server server_;
    // With an origin store: the origins the user allowed, and the questions
    // to the user. Last, so that it goes first: it answers the connections
    // still waiting on their io_contexts.
    std::unique_ptr<consent::Gate> gate_;
};

}  // namespace corvane::app
