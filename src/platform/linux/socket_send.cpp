#include "platform/socket_send.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace corvane::platform {

Sent sendNow(NativeSocket socket, std::span<const boost::asio::const_buffer> buffers) {
    iovec iov[kMostBuffers];
    const std::size_t n = std::min(buffers.size(), kMostBuffers);
    for (std::size_t i = 0; i < n; ++i)
        iov[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    Sent out;
    const ssize_t sent = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
        out.bytes = static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        out.later = true;
    } else {
        out.error = boost::system::error_code(errno, boost::system::system_category());
    }
    return out;
}

void shutdownSend(NativeSocket socket) {
    ::shutdown(socket, SHUT_WR);
}

}  // namespace corvane::platform
