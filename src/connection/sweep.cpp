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
    if (!s.head_ && !s.running_) {
        // At most four times a second, and fine enough for the shortest limit.
        auto shortest = std::min({l.readDeadline, l.pingInterval, l.closeWrite, l.messageDeadline});
        s.interval_ =
            std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    }
    return s;
}

void Sweep::add(DeviceConnection* d) {
    d->sweep_.next = head_;
    if (head_) head_->sweep_.prev = d;
    head_ = d;
    if (!running_) {
        running_ = true;
        arm();
    }
}

void Sweep::remove(DeviceConnection* d) {
    SweepLink& link = d->sweep_;
    if (link.prev)
        link.prev->sweep_.next = link.next;
    else if (head_ == d)
        head_ = link.next;
    if (link.next) link.next->sweep_.prev = link.prev;
    link = SweepLink{};
}

void Sweep::arm() {
    timer_.expires_after(interval_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        for (DeviceConnection* d = head_; d;) {
            DeviceConnection* next = d->sweep_.next;  // tick may take d off the list
            d->tick(now);
            d = next;
        }
        if (head_)
            arm();
        else
            running_ = false;
    });
}

}  // namespace corvane::connection
