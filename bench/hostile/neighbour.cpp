/*
 * Sends one request at a time on its own connection and files each round trip's time under the
 * phase set when the answer arrives. The constructor starts this on the loop's thread and waits up
 * to 5 s for the handshake; stop() joins that thread before it copies the times.
 */
#include "neighbour.h"

#include <boost/asio/steady_timer.hpp>

#include "ws_client.h"

namespace corvane::hostile {

Neighbour::Neighbour(const tcp::endpoint& service, Clock::duration every)
    : every_(every), ws_(loop_.ioc.get_executor(), service) {
    spawn(loop_.ioc, [this]() -> awaitable<void> {
        error_ = co_await ws_.open();
        ready_ = true;
        if (!error_.empty()) co_return;
        auto next = Clock::now();
        for (long n = 0; !stop_; ++n) {
            const std::string id = "n" + std::to_string(n);
            const auto t = Clock::now();
            error_code ec = co_await ws_.send(test::rpc(id, "GetChipIdentifier", "[]"));
            Frame f;
            if (!ec) ec = co_await ws_.next(f);
            // The answer must open with this request's id; the closing quote keeps n7 from
            // matching n70.
            if (ec || f.payload.rfind("{\"id\":\"" + id + "\"", 0) != 0) {
                error_ = ec ? endName(ec) : "answer " + f.payload.substr(0, 60);
                co_return;
            }
            us_[phase_.load()].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t).count());
            if (every_ > Clock::duration::zero()) {
                next += every_;
                asio::steady_timer tm(loop_.ioc, next);
                co_await tm.async_wait(tok);
            }
        }
    });
    for (auto t0 = Clock::now(); !ready_ && msSince(t0) < 5000;) std::this_thread::sleep_for(1ms);
}

std::vector<std::vector<double>> Neighbour::stop() {
    stop_ = true;
    // Time for the round trip under way to end by itself before the close cuts it off.
    std::this_thread::sleep_for(50ms);
    loop_.run([this] { ws_.close(); });
    loop_.stop();
    return {us_[0], us_[1], us_[2]};
}

}  // namespace corvane::hostile
