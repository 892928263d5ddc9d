#include "platform/socket_handoff.h"

#include <unistd.h>

#include <utility>

namespace corvane::platform {

HandedSocket HandedSocket::take(boost::asio::ip::tcp::socket& socket,
                                boost::system::error_code& ec) {
    HandedSocket out;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return out;
    const int fd = socket.release(ec);
    if (fd < 0 || ec) return out;
    out.handle_ = fd;
    out.protocol_ = protocol;
    out.held_ = true;
    return out;
}

HandedSocket::~HandedSocket() {
    close();
}

HandedSocket::HandedSocket(HandedSocket&& other) noexcept
    : handle_(other.handle_),
      protocol_(other.protocol_),
      held_(std::exchange(other.held_, false)) {}

HandedSocket& HandedSocket::operator=(HandedSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        protocol_ = other.protocol_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void HandedSocket::close() {
    if (held_) ::close(handle_);
    held_ = false;
}

boost::asio::ip::tcp::socket HandedSocket::adopt(boost::asio::io_context& ioc,
                                                 boost::system::error_code& ec) {
    boost::asio::ip::tcp::socket socket(ioc);
    if (!held_) {
        ec = boost::asio::error::bad_descriptor;
        return socket;
    }
    socket.assign(protocol_, handle_, ec);
    if (ec) {
        close();
        return socket;
    }
    held_ = false;
    return socket;
}

}  // namespace corvane::platform
