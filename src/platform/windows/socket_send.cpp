#include "platform/socket_send.h"

#include <algorithm>

#include <winsock2.h>

namespace corvane::platform {

// Windows has no send flag that keeps one call from waiting: the socket is
// made non-blocking first, which its io_context's overlapped calls do not
// mind. WSASend never raises a signal.
Sent sendNow(NativeSocket socket, std::span<const boost::asio::const_buffer> buffers) {
    const SOCKET s = static_cast<SOCKET>(socket);
    Sent out;
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        out.error = boost::system::error_code(WSAGetLastError(), boost::system::system_category());
        return out;
    }
    WSABUF bufs[kMostBuffers];
    const std::size_t n = std::min(buffers.size(), kMostBuffers);
    for (std::size_t i = 0; i < n; ++i)
        bufs[i] = {static_cast<ULONG>(std::min<std::size_t>(buffers[i].size(), 0x7fffffff)),
                   static_cast<CHAR*>(const_cast<void*>(buffers[i].data()))};
    DWORD sent = 0;
    if (WSASend(s, bufs, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) == 0) {
        out.bytes = sent;
        return out;
    }
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR)
        out.later = true;
    else
        out.error = boost::system::error_code(e, boost::system::system_category());
    return out;
}

void shutdownSend(NativeSocket socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

}  // namespace corvane::platform
