#pragma once
// Where the service listens: the listening sockets a service manager opened
// for it and passed on (socket activation), and a port named by its service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/native_socket.h"

namespace corvane::platform {

struct PassedListener {
    NativeSocket socket;
    boost::asio::ip::tcp protocol;  // IPv4 or IPv6
};

struct Passed {
    std::vector<PassedListener> listeners;  // in the order passed; none without a manager
    std::string error;  // a socket passed that is not a listening TCP one; "" when none
};

// The sockets passed to this process, once: the environment that names them
// is cleared, so that the programs it starts do not take them for theirs.
Passed passedListeners();

// Readies a listening socket, opened and not bound yet: on Linux its port may
// be bound again as soon as the service ends (SO_REUSEADDR); on Windows, where
// that option would let it bind a port another program listens on, and
// another program bind over it, the port is the socket's alone
// (SO_EXCLUSIVEADDRUSE).
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor);

// The port of a service's name ("http"), as the system's list has it.
std::optional<std::uint16_t> servicePort(std::string_view name);

}  // namespace corvane::platform
