#pragma once
// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
#include <boost/asio/ip/tcp.hpp>

namespace corvane::platform {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// No socket: what a closed socket's native_handle() gives (-1 on Linux,
// INVALID_SOCKET on Windows, where the handle is a class and not constexpr).
inline const NativeSocket kNoSocket = NativeSocket(boost::asio::detail::invalid_socket);

}  // namespace corvane::platform
