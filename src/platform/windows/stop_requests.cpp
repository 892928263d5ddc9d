#include "platform/stop_requests.h"

#include <windows.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

namespace corvane::platform {

// The console's control events come on a thread of the system's, to a
// handler of the process's; a service started without a console (at logon)
// hears of the session's end, and of a starter's stop, through a hidden window
// of its own on a thread that sleeps in its message loop. Each goes to the one
// listener's io_context.
struct StopRequests::Listener {
    explicit Listener(boost::asio::io_context& i) : ioc(i) {}
    boost::asio::io_context& ioc;
    std::function<void(const StopRequest&)> done;  // set by next(), until a request comes
    std::deque<StopRequest> waiting;               // requests before next()
    std::thread window;
    DWORD windowThread = 0;  // once the window's loop has its queue; 0 without one
};

namespace {

std::mutex mu;
StopRequests::Listener* listener = nullptr;  // under mu

// The hidden window's class: a starter stops the service in order by posting
// WM_CLOSE to the window of this class (FindWindowW).
constexpr const wchar_t* kStopWindowClass = L"CorvaneService";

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

void request(const char* name, int exitStatus) {
    std::lock_guard lock(mu);
    if (listener) deliver(*listener, StopRequest{name, exitStatus});
}

LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_CLOSE:  // a starter's stop: the window is kept
            request("WM_CLOSE", 1);
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (!w) return 0;
            request("WM_ENDSESSION", 1);
            // The system ends the process once this returns: it does not,
            // as for the console's close above.
            Sleep(INFINITE);
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

// The hidden window's loop, until WM_QUIT. Where no window can be made (no
// desktop), the thread ends at once and the console's events remain. made
// is told the thread's id once its queue is there (0 without a window).
void windowLoop(std::promise<DWORD>& made) {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSW c{};
    c.lpfnWndProc = onMessage;
    c.hInstance = self;
    c.lpszClassName = kStopWindowClass;
    RegisterClassW(&c);  // the second time: already there, which serves
    HWND window = CreateWindowExW(0, kStopWindowClass, L"Corvane", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, self, nullptr);
    made.set_value(window ? GetCurrentThreadId() : 0);
    if (!window) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(window);
}

}  // namespace

StopRequests::StopRequests(boost::asio::io_context& ioc) : l_(std::make_unique<Listener>(ioc)) {
    {
        std::lock_guard lock(mu);
        listener = l_.get();
    }
    SetConsoleCtrlHandler(onControl, TRUE);
    try {
        std::promise<DWORD> made;
        std::future<DWORD> id = made.get_future();
        l_->window = std::thread(windowLoop, std::ref(made));
        l_->windowThread = id.get();
    } catch (const std::system_error&) {
        // No thread: the console's events alone.
    }
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(onControl, FALSE);
    if (l_->windowThread) PostThreadMessageW(l_->windowThread, WM_QUIT, 0, 0);
    if (l_->window.joinable()) l_->window.join();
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
