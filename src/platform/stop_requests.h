#pragma once
// Requests from outside that the service stop: on Linux SIGTERM, SIGINT and
// SIGHUP (the service manager's stop, Ctrl-C, the terminal's end).
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace corvane::platform {

struct StopRequest {
    std::string name;    // for the log: "SIGTERM"
    int exitStatus = 0;  // what the process ends with when it cannot stop in order
};

class StopRequests {
public:
    // Listens for them from now on; what comes before next() waits for it.
    explicit StopRequests(boost::asio::io_context& ioc);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // done is called with the next request, on ioc's thread; once.
    void next(std::function<void(const StopRequest&)> done);

    struct Listener;

private:
    std::unique_ptr<Listener> l_;
};

// A peer that went away (a client's socket, a log reader's pipe) makes a write
// to it fail rather than end the process.
void ignoreBrokenPipes();

}  // namespace corvane::platform
