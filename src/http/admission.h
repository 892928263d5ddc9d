#pragma once
// Admission on "/ws": token check, origin policy, handshake checks, the
// sessions of each origin, then the upgrade into a connection's session
// (connection::DeviceConnection). Also whom every request may address: the
// Host rule, checked before any route.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/connection_slots.h"
#include "common/function_ref.h"
#include "common/settings.h"
#include "consent/gate.h"
#include "http/response.h"

namespace corvane::http {

// True when the request may be upgraded: no token configured, or the first
// Authorization header holds it (with or without "Bearer "). Takes the same
// time whatever bytes differ.
bool ValidateAuth(const Request& req, const Settings& settings);

// The entries of a comma-separated origin list, blanks around them dropped.
std::vector<std::string> parseOriginList(std::string_view list);

// Origins without a header, loopback pages (http or https on a loopback host)
// and the listed ones are accepted.
bool originAllowed(std::string_view origin, const Settings& settings);

// A page's origin (http or https) in the one form the origin store keeps and
// admission compares: lower case, without the scheme's default port, its port
// without leading zeros; blanks around it and one trailing "/" are dropped.
// nullopt for anything else ("null", "file://", a path after the host).
std::optional<std::string> normalOrigin(std::string_view origin);

// Whether the user may be asked about an origin as the browser sent it: an
// https page on a host other than loopback. Plain http (which anyone on the
// way can forge), "null" and file pages are never asked about.
bool askableOrigin(std::string_view origin);

// localhost (any case), an address of 127.0.0.0/8, or [::1].
bool loopbackHost(std::string_view host);

// The WebSocket sessions one origin may hold at once: the limit, else the
// connection cap less a quarter of it (all of a cap under four).
std::size_t sessionsPerOrigin(const Limits& limits);
// The group a client's sessions count in: its Origin header's value compared
// as the origin list compares it (without regard to case), or one group for
// every client without the header.
std::string originGroup(const Request& req);

// The names a request may give as its host besides the loopback ones: the
// name the service was told to listen on (-host myhost.lan), and the address
// a connection came in on. Filled before the first accept.
struct HostRule {
    std::vector<std::string> names;  // lower case
    // A listen host as -host takes it: only a name adds to the rule; the
    // loopback ones are always served, "" and an address add nothing (the
    // address a connection came in on is taken from the connection).
    void listenOn(std::string_view host);
};

enum class HostVerdict { Ours, NotOurs, Malformed, Repeated };

struct HostCheck {
    HostVerdict verdict;
    std::string_view authority;  // the host [":" port] read, for the log
};

// Whether the request is addressed to this service: the authority of an
// absolute target, else the Host header, must be a loopback name or
// address, one of the rule's names, or the address the connection came in
// on (local, asked for only when needed), with or without a port. A request
// without Host (HTTP/1.0 clients) is ours; one with two Host fields is
// Repeated, and a value that is no host[:port] Malformed.
HostCheck checkHost(const Request& req, const HostRule& rule,
                    FunctionRef<boost::asio::ip::address()> local);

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
// The connection's slot goes with it on success. With a gate, an origin that
// neither loopback nor the command line admits is admitted when the user
// allowed it, and an https one is asked about: the upgrade waits for the
// answer on the connection's executor.
boost::asio::awaitable<Admission> HandleWebSocket(boost::beast::tcp_stream& stream,
                                                  RequestBuffer& buffer, Request& req,
                                                  ConnectionSlot& slot, const Settings& settings,
                                                  consent::Gate* gate = nullptr);

}  // namespace corvane::http
