#pragma once
// The client side the scenarios share: event loops on threads of their own,
// coroutines, raw exchanges, and connections opened a window at a time.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::hostile {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto tok = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kMiB = 1024 * 1024;

// Progress, on standard error.
void say(const std::string& s);
double msSince(Clock::time_point t);

// How a read or write ended: "eof", "reset", "broken pipe"... ("ok" for none).
std::string endName(const error_code& ec);

awaitable<void> sleepFor(Clock::duration d);

// An io_context on a thread of its own until stop().
struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    std::thread thread{[this] { ioc.run(); }};
    ~Loop() { stop(); }
    void stop();
    // Runs fn on the loop and waits for it.
    void run(std::function<void()> fn);
};

// Starts a coroutine on ioc; one that throws is reported, not rethrown.
void spawn(asio::io_context& ioc, std::function<awaitable<void>()> f);

struct Exchanged {
    std::string reply;
    std::string end;  // how the reading ended: eof, reset, timeout...
    std::string writeEnd = "ok";
    double firstByteMs = -1;
};
// Writes bytes on a new connection to to and reads what comes back until the
// peer closes or the time is up.
Exchanged exchange(const tcp::endpoint& to, const std::string& bytes,
                   std::chrono::milliseconds timeout);
// The first line of the reply, at most 120 bytes; "none" without a reply.
std::string statusLine(const Exchanged& x);

// Calls start(i) for i below count, with at most window connections in
// connecting at a time (start's connection decrements it once connected):
// the listen backlog is finite.
awaitable<void> launch(int count, int window, std::atomic<int>& connecting,
                       std::function<void(int)> start);

}  // namespace corvane::hostile
