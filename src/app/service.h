#pragma once
// The running service: its I/O threads (one io_context each) and its HTTP
// front. Start-up makes one and runs it on the main thread; tests run one in
// their own process, with the limits they choose.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.h"

namespace corvane::app {

class Service {
public:
    explicit Service(unsigned ioThreads);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds host:port; on failure err holds the text for "Server error: %v".
    bool listen(const std::string& host, const std::string& port, std::string& err);
    // The port the listeners are bound to.
    unsigned short port() const;
    http::Server& server() { return server_; }

    // Accepts and runs the I/O threads, the calling thread among them;
    // returns when stop() is called.
    void run();
    // The same on threads of its own; returns at once.
    void start();
    // Ends the loops; the threads are joined by the destructor.
    void stop();

private:
    void runThread(std::size_t i);
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    http::Server server_;
};

}  // namespace corvane::app
