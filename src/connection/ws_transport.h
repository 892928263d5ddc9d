#pragma once
// The byte stream under each WebSocket. It passes everything through to the
// TCP socket (the socket itself, not a stream with time limits: the session
// keeps its own deadlines), except for two replies the WebSocket layer would
// get wrong:
// - the handshake reply (it adds a Server header and writes "upgrade" in
//   lower case), captured here and replaced by the exact reply clients are
//   promised;
// - the answer to a close frame, which echoes any code from 1000 up, and a
//   code for a close frame that carried none: a code that may not be received
//   gets 1002 instead, and an empty close frame an empty one.
// When the connection ends the socket is closed at once: the service does not
// wait for the client to close its side.
#include <memory>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace corvane::connection {

class WsTransport {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;

    explicit WsTransport(Socket&& s) : next_(std::move(s)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Socket& next_layer() noexcept { return next_; }
    const Socket& next_layer() const noexcept { return next_; }

    // Until the reply is complete, writes are collected instead of sent.
    void captureHandshakeReply() { capturing_ = true; }

    // The next frame written is the answer to a close frame: send this
    // payload (a code, or nothing) in its place.
    void replaceCloseAnswer(std::string payload) {
        closeAnswer_ = std::move(payload);
        replaceClose_ = true;
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        if (replaceClose_) return writeCloseAnswer(buffers, std::forward<WriteHandler>(handler));
        if (!capturing_)
            return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
        return boost::asio::async_initiate<WriteHandler,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                const std::size_t n = boost::asio::buffer_size(b);
                captured_ += boost::beast::buffers_to_string(b);
                if (captured_.find("\r\n\r\n") == std::string::npos) {
                    boost::asio::post(next_.get_executor(),
                                      [h = std::move(h), n]() mutable { h({}, n); });
                    return;
                }
                capturing_ = false;
                auto reply = std::make_shared<std::string>(rewriteReply(captured_));
                std::string().swap(captured_);
                boost::asio::async_write(
                    next_, boost::asio::buffer(*reply),
                    [h = std::move(h), reply, n](boost::system::error_code ec,
                                                 std::size_t) mutable { h(ec, ec ? 0 : n); });
            },
            handler, buffers);
    }

    // Keeps the status line and the accept digest, drops everything else.
    static std::string rewriteReply(const std::string& raw);

private:
    template <class ConstBufferSequence, class WriteHandler>
    auto writeCloseAnswer(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        replaceClose_ = false;
        return boost::asio::async_initiate<WriteHandler,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                const std::size_t n = boost::asio::buffer_size(b);
                auto frame = std::make_shared<std::string>();
                frame->push_back(static_cast<char>(0x88));
                frame->push_back(static_cast<char>(closeAnswer_.size()));
                *frame += closeAnswer_;
                boost::asio::async_write(
                    next_, boost::asio::buffer(*frame),
                    [h = std::move(h), frame, n](boost::system::error_code ec,
                                                 std::size_t) mutable { h(ec, ec ? 0 : n); });
            },
            handler, buffers);
    }

    Socket next_;
    bool capturing_ = false;
    std::string captured_;
    bool replaceClose_ = false;
    std::string closeAnswer_;
};

// The close handshake is over: the socket is closed now, without waiting for
// the client to close first.
inline void teardown(boost::beast::role_type, WsTransport& s, boost::system::error_code& ec) {
    auto& sock = s.next_layer();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
    ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WsTransport& s, TeardownHandler&& handler) {
    boost::system::error_code ec;
    teardown(role, s, ec);
    boost::asio::post(s.get_executor(),
                      boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), ec));
}

// What a client's close frame says, as "websocket error: %v" shows it:
// "websocket: close 1000 (normal): <reason>".
std::string closeText(const boost::beast::websocket::close_reason& cr);

}  // namespace corvane::connection
