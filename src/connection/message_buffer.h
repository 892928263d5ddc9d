#pragma once
// The bytes of the message being read: a dynamic buffer for the WebSocket
// layer that grows only when the session says so, so that every byte past
// the first few kilobytes is charged to the memory budget before it is
// allocated.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace corvane::connection {

class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    explicit MessageBuffer(std::size_t max) : max_(max) {}

    std::size_t size() const { return out_ - in_; }
    std::size_t max_size() const { return max_; }
    std::size_t capacity() const { return cap_; }
    const_buffers_type data() const { return {buf_.get() + in_, size()}; }
    std::string_view view() const { return {buf_.get() + in_, size()}; }

    // Never reallocates: the room must have been made with grow().
    mutable_buffers_type prepare(std::size_t n) {
        if (n > cap_ - out_ && in_ > 0) {
            std::memmove(buf_.get(), buf_.get() + in_, size());
            out_ -= in_;
            in_ = 0;
        }
        if (n > cap_ - out_) throw std::length_error("message buffer full");
        return {buf_.get() + out_, n};
    }
    void commit(std::size_t n) { out_ += std::min(n, cap_ - out_); }
    void consume(std::size_t n) {
        if (n >= size())
            in_ = out_ = 0;
        else
            in_ += n;
    }

    // The capacity that makes room for n more bytes: the same when there is
    // room, else at least double, so that a long message costs few copies.
    std::size_t capacityFor(std::size_t n) const {
        if (cap_ - size() >= n) return cap_;
        return std::max(size() + n, std::min(2 * cap_, max_ + 4096));
    }
    void grow(std::size_t newCap) {
        if (newCap <= cap_) return;
        std::unique_ptr<char[]> b(new char[newCap]);
        if (size()) std::memcpy(b.get(), buf_.get() + in_, size());
        out_ = size();
        in_ = 0;
        buf_ = std::move(b);
        cap_ = newCap;
    }
    // Drops the memory of an empty buffer.
    void release() {
        buf_.reset();
        cap_ = in_ = out_ = 0;
    }

private:
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, in_ = 0, out_ = 0;
    std::size_t max_;
};

}  // namespace corvane::connection
