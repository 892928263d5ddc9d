#include "platform/listeners.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace corvane::platform {

Passed passedListeners() {
    Passed out;
    for (int i = 0, n = sd_listen_fds(1); i < n; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            out.error = fmt::format(
                "descriptor {} passed by the service manager is not a listening TCP socket", fd);
            return out;
        }
        out.listeners.push_back({fd, ss.ss_family == AF_INET ? boost::asio::ip::tcp::v4()
                                                             : boost::asio::ip::tcp::v6()});
    }
    return out;
}

boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    return ec;
}

std::optional<std::uint16_t> servicePort(std::string_view name) {
    const std::string n(name);
    const servent* se = getservbyname(n.c_str(), "tcp");
    if (!se) return std::nullopt;
    return ntohs(static_cast<uint16_t>(se->s_port));
}

}  // namespace corvane::platform
