#pragma once
// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
#include <boost/asio/ip/tcp.hpp>

namespace corvane::platform {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

}  // namespace corvane::platform
