#pragma once
// Sends on a connected socket that never wait and never end the process: what
// the socket's buffer takes now goes, the rest is the caller's to send later.
// Any thread may send so on a socket, beside the io_context that owns it.
// On Linux sendmsg with MSG_DONTWAIT | MSG_NOSIGNAL.
#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/native_socket.h"

namespace corvane::platform {

struct Sent {
    std::size_t bytes = 0;  // taken by the socket, from the first buffer on
    // Nothing taken: the socket's buffer is full (or the send was
    // interrupted); not an error.
    bool later = false;
    boost::system::error_code error;  // the socket refused (its peer gone, say)
};

// Offers buffers, in order, to socket at once: one system call. At most
// kMostBuffers of them are offered; those past it count as not taken.
inline constexpr std::size_t kMostBuffers = 16;
Sent sendNow(NativeSocket socket, std::span<const boost::asio::const_buffer> buffers);

// Nothing more is sent on socket: its peer reads to the end of what was sent.
void shutdownSend(NativeSocket socket);

}  // namespace corvane::platform
