#include "connection/sweep.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "connection/device_connection.h"

namespace corvane::connection {

namespace asio = boost::asio;

Sweep::Sweep(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      timer_(static_cast<asio::io_context&>(ctx).get_executor()) {}

Sweep& Sweep::of(const asio::any_io_executor& ex, const Limits& l) {
    Sweep& s = asio::use_service<Sweep>(asio::query(ex, asio::execution::context));
    if (!s.head_) {
        // At most four passes a second, and fine enough for the shortest limit.
        auto shortest = std::min({l.readDeadline, l.pingInterval, l.closeWrite, l.messageDeadline});
        s.grain_ =
            std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    }
    return s;
}

void Sweep::add(DeviceConnection* d) {
    d->sweep_.next = head_;
    if (head_) head_->sweep_.prev = d;
    head_ = d;
    soon(d->nextDeadline());
}

void Sweep::remove(DeviceConnection* d) {
    SweepLink& link = d->sweep_;
    if (link.prev)
        link.prev->sweep_.next = link.next;
    else if (head_ == d)
        head_ = link.next;
    if (link.next) link.next->sweep_.prev = link.prev;
    link = SweepLink{};
    if (!head_) {
        // Nothing left to keep: the thread may sleep, or end.
        timer_.cancel();
        armedFor_ = Clock::time_point::max();
    }
}

void Sweep::soon(Clock::time_point at) {
    if (at < armedFor_) arm(at);
}

// Rounded up to the grain: the deadlines of one grain are kept in one pass.
void Sweep::arm(Clock::time_point at) {
    const auto since = at.time_since_epoch();
    armedFor_ = Clock::time_point((since + grain_ - Clock::duration(1)) / grain_ * grain_);
    timer_.expires_at(armedFor_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) pass();
    });
}

void Sweep::pass() {
    armedFor_ = Clock::time_point::max();
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (DeviceConnection* d = head_; d;) {
        DeviceConnection* after = d->sweep_.next;  // tick may take d off the list
        d->tick(now);
        if (d->sweep_.prev || head_ == d) next = std::min(next, d->nextDeadline());
        d = after;
    }
    if (head_ && next != Clock::time_point::max()) arm(std::max(next, now));
}

}  // namespace corvane::connection
