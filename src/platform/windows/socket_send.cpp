#include "platform/socket_send.h"

// Not yet on Windows: every send is refused, so the callers take their
// asynchronous path or close.

#include <boost/asio/error.hpp>

namespace corvane::platform {

Sent sendNow(NativeSocket, std::span<const boost::asio::const_buffer>) {
    Sent out;
    out.error = boost::asio::error::operation_not_supported;
    return out;
}

void shutdownSend(NativeSocket) {}

}  // namespace corvane::platform
