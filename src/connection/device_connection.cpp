#include "connection/device_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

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
      deviceID(std::move(id)) {}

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
    // The frame in flight leaves the queue, so that queueing more never moves it.
    inflight_ = std::move(queue_[head_++]);
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    auto done = [self = shared_from_this()](error_code ec, std::size_t) {
        auto finished = std::move(self->inflight_.done);
        self->writeNextOrIdle();
        if (finished) finished(ec);
    };
    if (inflight_.ping) {
        conn.async_ping({}, [done](error_code ec) mutable { done(ec, 0); });
    } else {
        conn.text(true);
        conn.async_write(asio::buffer(inflight_.data), std::move(done));
    }
}

// A write is over: the next queued frame goes out, or the writer is idle.
void DeviceConnection::writeNextOrIdle() {
    if (head_ < queue_.size())
        writeNext();
    else
        writing_ = false;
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

// With nothing else being written the answer goes out at once, as from a bare
// echo; otherwise it queues behind the frame in flight.
asio::awaitable<error_code> DeviceConnection::writeAnswer(std::string& frame) {
    if (writing_) co_return co_await sendAndWait(std::move(frame));
    writing_ = true;
    conn.text(true);
    auto [ec, n] = co_await conn.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    writeNextOrIdle();
    co_return ec;
}

// One per I/O thread: walks the live connections of that thread, sends their
// pings and ends those whose read deadline has passed. Everything here runs on
// that thread, so it needs no lock.
struct Sweep {
    explicit Sweep(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    DeviceConnection* head = nullptr;
    bool running = false;

    static constexpr std::chrono::milliseconds kTick{250};

    void add(DeviceConnection* d) {
        d->sweepNext_ = head;
        if (head) head->sweepPrev_ = d;
        head = d;
        if (!running) {
            running = true;
            arm();
        }
    }
    void remove(DeviceConnection* d) {
        if (d->sweepPrev_)
            d->sweepPrev_->sweepNext_ = d->sweepNext_;
        else if (head == d)
            head = d->sweepNext_;
        if (d->sweepNext_) d->sweepNext_->sweepPrev_ = d->sweepPrev_;
        d->sweepPrev_ = d->sweepNext_ = nullptr;
    }
    void arm() {
        timer.expires_after(kTick);
        timer.async_wait([this](error_code ec) {
            if (ec) return;
            const auto now = Clock::now();
            for (DeviceConnection* d = head; d;) {
                DeviceConnection* next = d->sweepNext_;  // tick may take d off the list
                d->tick(now);
                d = next;
            }
            arm();
        });
    }

    // The sweep of the thread that runs ex; made on first use, never freed.
    static Sweep* of(const asio::any_io_executor& ex) {
        static std::mutex m;
        static std::map<asio::execution_context*, Sweep*> sweeps;
        auto* ctx = &asio::query(ex, asio::execution::context);
        std::lock_guard lock(m);
        auto& s = sweeps[ctx];
        if (!s) s = new Sweep(ex);
        return s;
    }
};

// The read deadline moves only with pongs; the time a handler runs does not
// count against it, since no pong can be read meanwhile.
void DeviceConnection::tick(Clock::time_point now) {
    if (closed_) return;
    if (now >= nextPing_) {
        nextPing_ += kPingInterval;
        enqueue(Outgoing{{}, true, nullptr});
    }
    if (!handlerRunning_ && now >= deadline_) closeSocket();
}

void DeviceConnection::closeSocket() {
    error_code ec;
    conn.next_layer().next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    conn.next_layer().next_layer().socket().close(ec);
}

namespace {

// A request answered at once is parsed into memory of its thread's own, which
// is taken back after the answer: nothing of the request outlives it.
struct RequestArena {
    unsigned char buffer[4096];
    boost::json::monotonic_resource memory{buffer, sizeof buffer};
};
thread_local RequestArena requestArena;

}  // namespace

DeviceConnection::Reply DeviceConnection::answerAtOnce(boost::beast::flat_buffer& buffer,
                                                      std::string& frame,
                                                      std::unique_ptr<RPCMessage>& later) {
    RequestArena& arena = requestArena;
    const auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    Reply reply = Reply::Ready;
    {
        RPCMessage req;
        std::string err;
        const bool decoded = decodeRequest(text, req, err, &arena.memory);
        buffer.consume(buffer.size());
        RPCMessage resp;
        if (!decoded) {
            logf("Failed to unmarshal message: {}", err);
            reply = Reply::None;
        } else if (answerNow(req, resp)) {
            frame.clear();
            encodeResponse(resp, frame);
        } else {
            later = std::make_unique<RPCMessage>(withOwnMemory(std::move(req)));
            reply = Reply::Later;
        }
    }
    arena.memory.release();
    return reply;
}

// Kept apart from the read loop so that an idle connection's coroutine frame
// holds no request or response.
asio::awaitable<void> DeviceConnection::answerLater(std::unique_ptr<RPCMessage> req,
                                                    std::string& frame) {
    const auto started = Clock::now();
    handlerRunning_ = true;
    RPCMessage resp = co_await HandleRPC(std::move(*req));
    handlerRunning_ = false;
    deadline_ += Clock::now() - started;
    frame.clear();
    encodeResponse(resp, frame);
}

asio::awaitable<void> DeviceConnection::ReadPump() {
    auto self = shared_from_this();
    deadline_ = Clock::now() + kReadDeadline;
    nextPing_ = Clock::now() + kPingInterval;
    sweep_ = Sweep::of(conn.get_executor());
    sweep_->add(this);
    conn.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) deadline_ = Clock::now() + kReadDeadline;
    });

    boost::beast::flat_buffer buffer;
    std::string frame;  // the answer; its memory serves the next one too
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
        std::unique_ptr<RPCMessage> later;
        const Reply reply = answerAtOnce(buffer, frame, later);
        if (reply == Reply::None) continue;
        if (reply == Reply::Later) co_await answerLater(std::move(later), frame);
        if (Clock::now() >= deadline_) break;

        if (error_code wec = co_await writeAnswer(frame)) {
            logf("Failed to send response: {}", wec.message());
            break;
        }
    }

    closed_ = true;
    sweep_->remove(this);
    hub.unregisterDevice(self);
    closeSocket();
    onClosed();
}

}  // namespace corvane::connection
