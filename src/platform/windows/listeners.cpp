#include "platform/listeners.h"

#include <winsock2.h>

namespace corvane::platform {

// Windows' service control manager passes no sockets: the service listens on
// its own.
Passed passedListeners() {
    return {};
}

boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
    const BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return {WSAGetLastError(), boost::system::system_category()};
    return {};
}

std::optional<std::uint16_t> servicePort(std::string_view name) {
    // Windows' lookups want WSAStartup, counted, whoever else called it.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
    const std::string n(name);
    const servent* se = getservbyname(n.c_str(), "tcp");
    std::optional<std::uint16_t> port;
    if (se) port = ntohs(static_cast<u_short>(se->s_port));
    WSACleanup();
    return port;
}

}  // namespace corvane::platform
