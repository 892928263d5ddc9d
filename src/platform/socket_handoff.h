#pragma once
// A connected socket on its way from the io_context that accepted it to
// another thread's: taken off the one, then adopted by the other on that
// thread. One that is never adopted is closed when it goes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/native_socket.h"

namespace corvane::platform {

class HandedSocket {
public:
    HandedSocket() = default;
    // Takes socket off its io_context, nothing in flight on it. Where the
    // system cannot, nothing is taken (empty, with ec) and socket stays as it
    // was, open and usable where it is.
    static HandedSocket take(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);
    ~HandedSocket();
    HandedSocket(HandedSocket&& other) noexcept;
    HandedSocket& operator=(HandedSocket&& other) noexcept;
    HandedSocket(const HandedSocket&) = delete;
    HandedSocket& operator=(const HandedSocket&) = delete;

    explicit operator bool() const { return held_; }
    // The socket on ioc, on ioc's thread; closed on failure (ec).
    boost::asio::ip::tcp::socket adopt(boost::asio::io_context& ioc, boost::system::error_code& ec);

private:
    void close();
    NativeSocket handle_{};
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    bool held_ = false;
};

}  // namespace corvane::platform
