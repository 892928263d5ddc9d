#include "platform/stop_requests.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>

namespace corvane::platform {

// The console's control events come on a thread of the system's, to a
// handler of the process's: it hands each to the one listener's io_context.
struct StopRequests::Listener {
    explicit Listener(boost::asio::io_context& i) : ioc(i) {}
    boost::asio::io_context& ioc;
    std::function<void(const StopRequest&)> done;  // set by next(), until a request comes
    std::deque<StopRequest> waiting;               // requests before next()
};

namespace {

std::mutex mu;
StopRequests::Listener* listener = nullptr;  // under mu

// What a process ended by Ctrl-C ends with on Windows.
constexpr int kControlCExit = static_cast<int>(0xC000013AL);

const char* eventName(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        case CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            return nullptr;
    }
}

void deliver(StopRequests::Listener& l, StopRequest r) {
    if (!l.done) {
        l.waiting.push_back(std::move(r));
        return;
    }
    boost::asio::post(l.ioc, [done = std::move(l.done), r = std::move(r)] { done(r); });
    l.done = nullptr;
}

BOOL WINAPI onControl(DWORD event) {
    const char* name = eventName(event);
    if (!name) return FALSE;
    {
        std::lock_guard lock(mu);
        if (!listener) return FALSE;
        deliver(*listener, StopRequest{name, kControlCExit});
    }
    // After the console's close, the user's logoff or the shutdown the system
    // ends the process as soon as the handler returns: it does not, so that
    // the service stops in order meanwhile (the system's own time limit ends
    // the wait, and the process's end ends this thread).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

}  // namespace

StopRequests::StopRequests(boost::asio::io_context& ioc) : l_(std::make_unique<Listener>(ioc)) {
    std::lock_guard lock(mu);
    listener = l_.get();
    SetConsoleCtrlHandler(onControl, TRUE);
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(onControl, FALSE);
    std::lock_guard lock(mu);
    if (listener == l_.get()) listener = nullptr;
}

void StopRequests::next(std::function<void(const StopRequest&)> done) {
    std::lock_guard lock(mu);
    l_->done = std::move(done);
    if (!l_->waiting.empty()) {
        StopRequest r = std::move(l_->waiting.front());
        l_->waiting.pop_front();
        deliver(*l_, std::move(r));
    }
}

// A send to a peer that went away fails with an error on Windows: nothing to
// change.
void ignoreBrokenPipes() {}

}  // namespace corvane::platform
