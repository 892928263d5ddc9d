#pragma once
// Admission on "/ws": token check, origin policy, handshake checks, then the
// upgrade into a connection's session (connection::DeviceConnection).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/connection_slots.h"
#include "common/settings.h"
#include "http/response.h"

namespace corvane::http {

// True when the request may be upgraded: no token configured, or the first
// Authorization header holds it (with or without "Bearer "). Takes the same
// time whatever bytes differ.
bool ValidateAuth(const Request& req, const Settings& settings);

// The entries of a comma-separated origin list, blanks around them dropped.
std::vector<std::string> parseOriginList(std::string_view list);

// Origins without a header, loopback pages and the listed ones are accepted.
bool originAllowed(std::string_view origin, const Settings& settings);

struct HandshakeFailure {
    bhttp::status status;
    std::string text;  // what fills "Failed to upgrade connection: %v"
};

// The handshake header checks in their fixed order; nullopt when all pass.
std::optional<HandshakeFailure> checkHandshake(const Request& req, const Settings& settings);

enum class Admission { KeepServing, Done };

// Answers a request on "/ws". On success the stream belongs to the new
// connection's read loop and Done is returned; a refusal is written as an
// HTTP reply and the HTTP session carries on (or ends, as the reply says).
// The connection's slot goes with it on success.
boost::asio::awaitable<Admission> HandleWebSocket(boost::beast::tcp_stream& stream,
                                                  RequestBuffer& buffer, Request& req,
                                                  ConnectionSlot& slot, const Settings& settings);

}  // namespace corvane::http
