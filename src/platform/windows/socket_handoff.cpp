#include "platform/socket_handoff.h"

#include <utility>

#include <boost/asio/error.hpp>

namespace corvane::platform {

// A socket on Windows is bound to the completion port of the io_context that
// opened it for as long as it lives: taking it off needs a call that Windows
// has from 8.1 on and that Wine does not carry, and a socket whose taking
// failed half way is of no use anywhere. Nothing is taken: the caller serves
// the socket where it is, and a HandedSocket here never holds one.
HandedSocket HandedSocket::take(boost::asio::ip::tcp::socket&, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return {};
}

HandedSocket::~HandedSocket() = default;

HandedSocket::HandedSocket(HandedSocket&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

HandedSocket& HandedSocket::operator=(HandedSocket&& other) noexcept {
    held_ = std::exchange(other.held_, false);
    return *this;
}

void HandedSocket::close() {
    held_ = false;
}

boost::asio::ip::tcp::socket HandedSocket::adopt(boost::asio::io_context& ioc,
                                                 boost::system::error_code& ec) {
    ec = boost::asio::error::bad_descriptor;
    return boost::asio::ip::tcp::socket(ioc);
}

}  // namespace corvane::platform
