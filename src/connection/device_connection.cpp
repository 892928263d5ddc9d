#include "connection/device_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/log.h"
#include "connection/hub.h"

namespace corvane::connection {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string closeText(const websocket::close_reason& cr) {
    unsigned code = cr.code == websocket::close_code::none ? 1005u : static_cast<unsigned>(cr.code);
    const char* label = nullptr;
    switch (code) {
        case 1000: label = "(normal)"; break;
        case 1002: label = "(protocol error)"; break;
        case 1003: label = "(unsupported data)"; break;
        case 1005: label = "(no status)"; break;
        case 1007: label = "(invalid payload data)"; break;
        case 1008: label = "(policy violation)"; break;
        case 1009: label = "(message too big)"; break;
        case 1010: label = "(mandatory extension missing)"; break;
        case 1011: label = "(internal server error)"; break;
        default: break;
    }
    std::string text = fmt::format("websocket: close {}", code);
    if (label) {
        text.push_back(' ');
        text += label;
    }
    if (!cr.reason.empty()) {
        text += ": ";
        text.append(cr.reason.data(), cr.reason.size());
    }
    return text;
}

}  // namespace

DeviceConnection::DeviceConnection(WsStream&& ws, std::string id)
    : conn(std::move(ws)),
      deviceID(std::move(id)),
      deadlineTimer_(conn.get_executor()),
      pingTimer_(conn.get_executor()) {}

DeviceConnection::~DeviceConnection() = default;

void DeviceConnection::send(std::string frame) {
    asio::post(conn.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
        self->enqueue(Outgoing{std::move(f), false, nullptr});
    });
}

void DeviceConnection::enqueue(Outgoing o) {
    if (closed_) {
        if (o.done) o.done(asio::error::operation_aborted);
        return;
    }
    queue_.push_back(std::move(o));
    if (!writing_) writeNext();
}

void DeviceConnection::writeNext() {
    writing_ = true;
    Outgoing& front = queue_.front();
    auto done = [self = shared_from_this()](error_code ec, std::size_t) {
        Outgoing o = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (!self->queue_.empty())
            self->writeNext();
        else
            self->writing_ = false;
        if (o.done) o.done(ec);
    };
    if (front.ping) {
        conn.async_ping({}, [done](error_code ec) mutable { done(ec, 0); });
    } else {
        conn.text(true);
        conn.async_write(asio::buffer(front.data), std::move(done));
    }
}

asio::awaitable<error_code> DeviceConnection::sendAndWait(std::string frame) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this, &frame](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            enqueue(Outgoing{std::move(frame), false, [h](error_code ec) { std::move(*h)(ec); }});
        },
        token);
    co_return ec;
}

void DeviceConnection::armDeadline() {
    deadlineTimer_.expires_at(deadline_);
    deadlineTimer_.async_wait(
        [self = shared_from_this()](error_code ec) { self->onDeadline(ec); });
}

// The read deadline moves only with pongs; the time a handler runs does not
// count against it, since no pong can be read meanwhile.
void DeviceConnection::onDeadline(error_code ec) {
    if (ec || closed_) return;
    if (handlerRunning_) {
        deadlineDeferred_ = true;
        return;
    }
    if (Clock::now() < deadline_) {
        armDeadline();
        return;
    }
    closeSocket();
}

void DeviceConnection::schedulePing() {
    pingTimer_.expires_after(kPingInterval);
    pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return;
        self->enqueue(Outgoing{{}, true, nullptr});
        self->schedulePing();
    });
}

void DeviceConnection::closeSocket() {
    error_code ec;
    conn.next_layer().next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    conn.next_layer().next_layer().socket().close(ec);
}

asio::awaitable<void> DeviceConnection::ReadPump() {
    auto self = shared_from_this();
    deadline_ = Clock::now() + kReadDeadline;
    conn.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) deadline_ = Clock::now() + kReadDeadline;
    });
    armDeadline();
    schedulePing();

    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await conn.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == websocket::error::closed) {
                const auto& cr = conn.reason();
                if (cr.code != websocket::close_code::going_away &&
                    cr.code != websocket::close_code::abnormal)
                    logf("websocket error: {}", closeText(cr));
            }
            break;
        }
        const auto data = buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        RPCMessage req;
        std::string err;
        const bool decoded = decodeRequest(text, req, err);
        buffer.consume(buffer.size());
        if (!decoded) {
            logf("Failed to unmarshal message: {}", err);
            continue;
        }

        const auto started = Clock::now();
        handlerRunning_ = true;
        RPCMessage resp = co_await HandleRPC(std::move(req));
        handlerRunning_ = false;
        deadline_ += Clock::now() - started;
        if (deadlineDeferred_) {
            deadlineDeferred_ = false;
            if (Clock::now() >= deadline_) break;
            armDeadline();
        }

        error_code wec = co_await sendAndWait(encodeResponse(resp));
        if (wec) {
            logf("Failed to send response: {}", wec.message());
            break;
        }
    }

    closed_ = true;
    deadlineTimer_.cancel();
    pingTimer_.cancel();
    hub.unregisterDevice(self);
    closeSocket();
    onClosed();
}

}  // namespace corvane::connection
