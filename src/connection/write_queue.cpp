#include "connection/write_queue.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket_send.h"

namespace corvane::connection {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

WriteQueue::WriteQueue(WsStream& ws, MemoryBudget::Holder& memory,
                       std::function<void()> onCloseWritten)
    : ws_(ws), memory_(memory), onCloseWritten_(std::move(onCloseWritten)) {}

void WriteQueue::push(Frame f) {
    if (dropped_) {
        memoryBudget().give(memory_, f.charged);
        if (f.done) f.done(asio::error::operation_aborted);
        return;
    }
    if (f.bounded) ++bounded_;
    queue_.push_back(std::move(f));
    if (!writing_) writeNext();
}

// A server's frame: FIN and the text opcode, the payload's length in the
// shortest of the three forms, no mask.
static std::size_t textHeader(std::size_t len, unsigned char (&h)[10]) {
    h[0] = 0x81;
    if (len < 126) {
        h[1] = static_cast<unsigned char>(len);
        return 2;
    }
    // A length of 300 (0x012C) gives 126, 0x01, 0x2C: the high byte goes first.
    if (len <= 0xFFFF) {
        h[1] = 126;
        h[2] = static_cast<unsigned char>(len >> 8);
        h[3] = static_cast<unsigned char>(len);
        return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; ++i)
        h[2 + i] = static_cast<unsigned char>(uint64_t{len} >> (56 - 8 * i));
    return 10;
}

WriteQueue::Now WriteQueue::writeNow(Frame& f, error_code& ec) {
    if (dropped_ || writing_ || head_ < queue_.size() || f.kind != Frame::Kind::Text)
        return Now::Later;
    unsigned char header[10];
    const std::size_t hlen = textHeader(f.data.size(), header);
    const asio::const_buffer frame[2] = {asio::buffer(header, hlen), asio::buffer(f.data)};
    const platform::Sent s =
        platform::sendNow(ws_.next_layer().next_layer().native_handle(), frame);
    if (s.later) return Now::Later;
    if (s.error) {
        ec = s.error;
        memoryBudget().give(memory_, f.charged);
        f.charged = 0;
        return Now::Failed;
    }
    const std::size_t sent = s.bytes;
    if (sent == hlen + f.data.size()) {
        memoryBudget().give(memory_, f.charged);
        f.charged = 0;
        return Now::Done;
    }
    // The socket took part of the frame: the rest goes next, as it is.
    std::string rest(reinterpret_cast<const char*>(header) + std::min(sent, hlen),
                     hlen - std::min(sent, hlen));
    rest.append(f.data, sent > hlen ? sent - hlen : 0);
    f.data = std::move(rest);
    f.kind = Frame::Kind::Raw;
    return Now::Later;
}

void WriteQueue::writeNext() {
    writing_ = true;
    // The frame in flight leaves the queue, so that queueing more never moves it.
    inflight_ = std::move(queue_[head_++]);
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    auto done = [this, keep = owner_.lock()](error_code ec, std::size_t = 0) { written(ec); };
    switch (inflight_.kind) {
        case Frame::Kind::Ping:
            ws_.async_ping({}, std::move(done));
            break;
        case Frame::Kind::Close:
            // The close frame alone: the read loop sees the client's answer.
            ws_.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(inflight_.closeCode),
                                        inflight_.data),
                std::move(done));
            break;
        case Frame::Kind::Text:
            ws_.text(true);
            ws_.async_write(asio::buffer(inflight_.data), std::move(done));
            break;
        case Frame::Kind::Raw:
            asio::async_write(ws_.next_layer().next_layer(), asio::buffer(inflight_.data),
                              std::move(done));
            break;
    }
}

void WriteQueue::written(error_code ec) {
    // Taken out first, because writeNext() fills inflight_ again before f.done runs. A frame the
    // waiter then pushes lines up behind that one.
    Frame f = std::move(inflight_);
    inflight_ = Frame{};
    memoryBudget().give(memory_, f.charged);
    if (f.bounded) --bounded_;
    if (f.kind == Frame::Kind::Close && onCloseWritten_) onCloseWritten_();
    if (head_ < queue_.size() && !dropped_)
        writeNext();
    else
        writing_ = false;
    if (f.done) f.done(ec);
}

void WriteQueue::drop() {
    dropped_ = true;
    // Slots before head_ have been moved out already. The frame in flight is left alone: written()
    // settles it when its write ends.
    for (std::size_t i = head_; i < queue_.size(); ++i) {
        Frame& f = queue_[i];
        memoryBudget().give(memory_, f.charged);
        if (f.bounded) --bounded_;
        if (f.done) f.done(asio::error::operation_aborted);
    }
    queue_.clear();
    head_ = 0;
}

}  // namespace corvane::connection
