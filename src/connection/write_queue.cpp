#include "connection/write_queue.h"

#include <boost/asio/buffer.hpp>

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
            ws_.async_close(websocket::close_reason(inflight_.closeCode), std::move(done));
            break;
        case Frame::Kind::Text:
            ws_.text(true);
            ws_.async_write(asio::buffer(inflight_.data), std::move(done));
            break;
    }
}

void WriteQueue::written(error_code ec) {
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
