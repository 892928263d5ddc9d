/*
 * Supplies the asio plumbing of the clients: coroutines get failures as error codes, which become
 * short words for the report, and an exception that escapes one ends as a line on standard error.
 * A loop's objects are reached from other threads through run(), which has to come before stop().
 * exchange() needs no loop, as it drives a context of its own on the caller's thread.
 */
#include "net.h"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace corvane::hostile {

void say(const std::string& s) {
    std::fprintf(stderr, "  %s\n", s.c_str());
    std::fflush(stderr);
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string endName(const error_code& ec) {
    if (!ec) return "ok";
    if (ec == asio::error::eof) return "eof";
    if (ec == asio::error::connection_reset) return "reset";
    if (ec == asio::error::broken_pipe) return "broken pipe";
    if (ec == asio::error::operation_aborted) return "aborted";
    if (ec == asio::error::connection_refused) return "refused";
    return ec.message();
}

awaitable<void> sleepFor(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tok);
}

void Loop::stop() {
    guard.reset();
    // Handlers still queued are dropped, not finished.
    ioc.stop();
    if (thread.joinable()) thread.join();
}

void Loop::run(std::function<void()> fn) {
    std::promise<void> done;
    // The references stay valid because the caller waits below. Called on the loop's own thread
    // this would wait for ever, as the posted handler could not start.
    asio::post(ioc, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void spawn(asio::io_context& ioc, std::function<awaitable<void>()> f) {
    asio::co_spawn(ioc, std::move(f), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            say(std::string("client coroutine failed: ") + x.what());
        }
    });
}

Exchanged exchange(const tcp::endpoint& to, const std::string& bytes,
                   std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    Exchanged out;
    const auto t0 = Clock::now();
    spawn(ioc, [&]() -> awaitable<void> {
        auto [ec] = co_await s.async_connect(to, tok);
        if (ec) {
            out.end = "connect " + endName(ec);
            co_return;
        }
        // Written beside the reading, so that a reply sent before all bytes are out is still
        // received.
        spawn(ioc, [&]() -> awaitable<void> {
            auto [wec, n] = co_await asio::async_write(s, asio::buffer(bytes), tok);
            out.writeEnd = endName(wec);
        });
        char buf[16384];
        for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
            if (n && out.firstByteMs < 0) out.firstByteMs = msSince(t0);
            out.reply.append(buf, n);
            if (rec) {
                out.end = endName(rec);
                break;
            }
        }
    });
    ioc.run_for(timeout);
    if (out.end.empty()) out.end = "timeout";
    error_code ec;
    s.close(ec);
    // A context that ran out of work must be restarted before it runs again. This short run lets
    // coroutines cut off by the close finish while the locals they refer to still exist.
    ioc.restart();
    ioc.run_for(200ms);
    return out;
}

std::string statusLine(const Exchanged& x) {
    if (x.reply.empty()) return "none";
    // Without a line end find() gives npos, and the minimum cuts the reply at 120 characters.
    return x.reply.substr(0, std::min(x.reply.find("\r\n"), std::size_t{120}));
}

awaitable<void> launch(int count, int window, std::atomic<int>& connecting,
                       std::function<void(int)> start) {
    for (int i = 0; i < count; ++i) {
        while (connecting.load() >= window) co_await sleepFor(200us);
        // Nothing here lowers the count: what start() sets going has to, or the loop stays at the
        // window for good.
        ++connecting;
        start(i);
    }
}

}  // namespace corvane::hostile
