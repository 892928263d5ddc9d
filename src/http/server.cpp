#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "common/connection_slots.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "http/admission.h"
#include "http/response.h"
#include "http/router.h"
#include "http/status.h"
#include "platform/listeners.h"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

bool headerLinesWithinLimit(const bhttp::fields& fields, const Limits& limits) {
    for (const auto& f : fields)
        if (f.name_string().size() + 2 + f.value().size() > limits.headerLineMax) return false;
    return true;
}

void limitRequest(bhttp::request_parser<bhttp::buffer_body>& parser, const Limits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBlockMax));
    // dropBody reads bodies into a fixed buffer, so their length costs no memory; with a limit the
    // parser would refuse large ones.
    parser.body_limit(boost::none);
}

namespace {

// A reply for a request that could not be read; the connection ends after it.
std::string failureReply(bhttp::status status) {
    // The same text serves as status line and body: 400 gives "400 Bad Request", 15 bytes. It is
    // put together by hand because makeResponse needs a request, and none could be read.
    const std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                             std::string(bhttp::obsolete_reason(status));
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body, body.size(), body);
}

// Where bodies and what follows a refused request are read to be dropped; of
// the thread's own, so that no connection holds such a buffer while it waits.
thread_local char discard[16384];

// Writes a failure reply and closes without a reset: what the client still
// sends is read and dropped for a moment, so that it gets to read the reply.
asio::awaitable<void> failAndClose(beast::tcp_stream& stream, bhttp::status status,
                                   const Limits& limits) {
    const std::string reply = failureReply(status);
    stream.expires_after(limits.headerTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Ends the sending side only, so the client sees the end of the reply while its data can still
    // be read. Closing with unread data would reset the connection and could cost the client the
    // reply.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    // The deadline is not renewed per read, so the loop ends after that one second, after 1 MiB or
    // when the client closes, whichever comes first. The socket itself is closed in session.
    for (std::size_t drained = 0; drained < (1u << 20);) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(discard),
                                                         asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        drained += rn;
    }
}

// Ends that get no reply: the client left, the operation was cancelled, or the deadline passed,
// upon which tcp_stream has closed the socket. A connection cut in the middle of a header gives
// partial_message, which is not listed here and so is answered with 400.
bool quietEnd(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

// Between requests: the next one must begin within the idle limit. False when
// the connection ends instead.
asio::awaitable<bool> awaitNextRequest(beast::tcp_stream& stream, RequestBuffer& buffer,
                                       const Limits& limits) {
    // Bytes left over from the last read are the start of a pipelined request; waiting for more
    // could stall although it is already here.
    if (buffer.size() > 0) co_return true;
    stream.expires_after(limits.keepAliveIdle);
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
}

// Reads the body in pieces and drops it; every route answers whatever it is.
// Each piece must come within the header's time limit. False when the
// connection ends.
asio::awaitable<bool> dropBody(beast::tcp_stream& stream, RequestBuffer& buffer,
                               bhttp::request_parser<bhttp::buffer_body>& parser,
                               const Limits& limits) {
    while (!parser.is_done()) {
        parser.get().body().data = discard;
        parser.get().body().size = sizeof discard;
        stream.expires_after(limits.headerTimeout);
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
        // need_buffer only says that discard is full; the next round sets it up anew. A 40000-byte
        // body passes through its 16384 bytes in at least three rounds.
        if (ec == bhttp::error::need_buffer) continue;
        if (ec) {
            if (!quietEnd(ec)) co_await failAndClose(stream, bhttp::status::bad_request, limits);
            co_return false;
        }
    }
    co_return true;
}

// The next request's header, within its limits, its body read and dropped;
// nullopt when the connection ends (a refused request answered first).
asio::awaitable<std::optional<Request>> readRequest(beast::tcp_stream& stream,
                                                    RequestBuffer& buffer, const Limits& limits) {
    stream.expires_after(limits.headerTimeout);
    bhttp::request_parser<bhttp::buffer_body> parser;
    limitRequest(parser, limits);
    error_code ec;
    bool overBudget = false;
    try {
        auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
        ec = hec;
        // The parser applies its limit to what it has not read yet, which
        // lets a header in several pieces pass it by a little: what it took
        // is the header's exact size.
        if (!ec && hn > limits.headerBlockMax) ec = bhttp::error::header_limit;
    } catch (const std::bad_alloc&) {
        overBudget = true;
    }
    if (overBudget) {
        // The header's memory would pass the budget: not now.
        co_await failAndClose(stream, bhttp::status::service_unavailable, limits);
        co_return std::nullopt;
    }
    if (!ec && !headerLinesWithinLimit(parser.get().base(), limits))
        ec = bhttp::error::header_limit;
    if (ec) {
        if (!quietEnd(ec))
            co_await failAndClose(stream,
                                  ec == bhttp::error::header_limit
                                      ? bhttp::status::request_header_fields_too_large
                                      : bhttp::status::bad_request,
                                  limits);
        co_return std::nullopt;
    }
    if (!co_await dropBody(stream, buffer, parser, limits)) co_return std::nullopt;
    stream.expires_never();
    co_return Request(std::move(parser.get().base()));
}

// The answer of every route but "/ws".
Response answer(const Request& req, const Routed& to, const Settings& settings,
                const consent::Gate* gate) {
    switch (to.route) {
        case Route::BadRequest:
            return plainError(req, bhttp::status::bad_request, "Bad Request");
        case Route::Redirect:
            return redirect(req, to.location);
        case Route::Health:
            return HandleHealth(req, settings, gate);
        case Route::Info:
            return HandleInfo(req, settings);
        case Route::NotFound:
        case Route::WebSocket:
            break;
    }
    return plainError(req, bhttp::status::not_found, "404 page not found");
}

// What session does after a request: read the next one, close, or leave without touching the
// stream, which then belongs to the WebSocket connection.
enum class Next { Serve, End, Admitted };

// Whose lines a request's are, for the shares of the log. A page's are its
// origin's, as its browser sends it: the one thing a page cannot choose, so
// that reconnecting gets it no fresh share. Every other client's are its
// address's, every address of this machine as one (a program here may send
// from any address of 127.0.0.0/8), an IPv6 one by its /64.
LogQuota logPeerOf(const Request& req, const tcp::endpoint& remote) {
    constexpr std::size_t kKeyBytes = 256;
    if (auto origin = req.find(bhttp::field::origin); origin != req.end()) {
        const std::string_view o(origin->value().data(), origin->value().size());
        std::string key = "o:";
        for (char c : o.substr(0, kKeyBytes))
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        std::string who = "origin " + logfmt::quote(o.substr(0, kKeyBytes));
        if (o.size() > kKeyBytes) who += fmt::format("\u2026({} bytes)", o.size());
        return logPeers().of(key, std::move(who));
    }
    asio::ip::address a = remote.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_loopback() || (a.is_v4() && (a.to_v4().to_uint() >> 24) == 127))
        return logPeers().of("local", "clients of this machine without an origin");
    if (a.is_v6()) {
        auto bytes = a.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        a = asio::ip::address_v6(bytes);
    }
    const std::string text = a.to_string();
    return logPeers().of("a:" + text, "clients without an origin from " + text);
}

// The reply to a request addressed to another host, or to one whose host
// cannot be read.
Response refuseHost(const Request& req, const HostCheck& host) {
    if (host.verdict == HostVerdict::Repeated) {
        logf("Refused a request: it has {} Host fields", req.count(bhttp::field::host));
        return plainError(req, bhttp::status::bad_request, "Bad Request");
    }
    if (host.verdict == HostVerdict::Malformed) {
        logf("Refused a request: its host cannot be read: {}", logfmt::quote(host.authority));
        return plainError(req, bhttp::status::bad_request, "Bad Request");
    }
    logf("Refused a request for host {}: not a name of this service",
         logfmt::quote(host.authority));
    return plainError(req, bhttp::status::misdirected_request,
                      "Misdirected Request: this service does not answer for that host");
}

// One request, read, routed and answered. Its state lives in this frame
// alone, so that a connection between requests, or admitted to the
// WebSocket, holds none of it.
asio::awaitable<Next> serveRequest(beast::tcp_stream& stream, RequestBuffer& buffer,
                                   ConnectionSlot& slot, const Settings& settings,
                                   const HostRule& hostRule, consent::Gate* gate) {
    std::optional<Request> req = co_await readRequest(stream, buffer, settings.limits);
    if (!req) co_return Next::End;
    {
        error_code ec;
        slot.setLogQuota(logPeerOf(*req, stream.socket().remote_endpoint(ec)));
    }
    // Every route answers only requests addressed to this service: a page
    // whose own name was made to point here (DNS rebinding) gets nothing.
    const HostCheck host = checkHost(*req, hostRule, [&] {
        error_code ec;
        return stream.socket().local_endpoint(ec).address();
    });
    if (host.verdict != HostVerdict::Ours) {
        Response res = [&] {
            LogQuota::Scope lines(slot.logQuota());
            return refuseHost(*req, host);
        }();
        const error_code ec = co_await writeResponse(stream, *req, res);
        co_return (ec || !res.keep_alive()) ? Next::End : Next::Serve;
    }
    const Routed to = routeOf(std::string_view(req->target().data(), req->target().size()));
    if (to.route == Route::WebSocket) {
        const Admission a = co_await HandleWebSocket(stream, buffer, *req, slot, settings, gate);
        co_return a == Admission::Done ? Next::Admitted : Next::Serve;
    }
    Response res = answer(*req, to, settings, gate);
    const error_code ec = co_await writeResponse(stream, *req, res);
    co_return (ec || !res.keep_alive()) ? Next::End : Next::Serve;
}

asio::awaitable<void> session(tcp::socket socket, ConnectionSlot slot, const Settings& settings,
                              const HostRule& hostRule, consent::Gate* gate) {
    beast::tcp_stream stream(std::move(socket));
    // Declared before buffer, whose allocator points to it, and so destroyed after it.
    MemoryBudget::Holder memory;
    RequestBuffer buffer{BudgetAllocator<char>(&memory)};
    for (bool first = true;; first = false) {
        if (!first && !co_await awaitNextRequest(stream, buffer, settings.limits)) break;
        const Next next = co_await serveRequest(stream, buffer, slot, settings, hostRule, gate);
        if (next == Next::Admitted) co_return;
        if (next == Next::End) break;
    }
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

std::string endpointText(const tcp::endpoint& ep) {
    return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool resolvePort(const std::string& port, unsigned short& out, std::string& err) {
    if (port.empty()) {
        out = 0;
        return true;
    }
    bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        if (port.size() > 5 || std::stoul(port) > 65535) {
            err = fmt::format("invalid port {}", port);
            return false;
        }
        out = static_cast<unsigned short>(std::stoul(port));
        return true;
    }
    const auto named = platform::servicePort(port);
    if (!named) {
        err = fmt::format("unknown port name {}", port);
        return false;
    }
    out = *named;
    return true;
}

}  // namespace

bool listenEndpoints(const std::string& host, const std::string& port,
                     std::vector<tcp::endpoint>& out, std::string& err) {
    out.clear();
    unsigned short p = 0;
    if (!resolvePort(port, p, err)) return false;
    if (host == "localhost") {
        out.emplace_back(asio::ip::make_address_v4("127.0.0.1"), p);
        out.emplace_back(asio::ip::make_address_v6("::1"), p);
        return true;
    }
    if (host.empty()) {
        out.emplace_back(asio::ip::address_v6::any(), p);
        return true;
    }
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
        out.emplace_back(addr, p);
        return true;
    }
    asio::io_context ctx;
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, std::to_string(p), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        err = fmt::format("cannot resolve {}: {}", host, ec ? ec.message() : "no such host");
        return false;
    }
    out.push_back(results.begin()->endpoint());
    return true;
}

error_code openListener(tcp::acceptor& a, const tcp::endpoint& ep) {
    error_code ec;
    a.open(ep.protocol(), ec);
    // The unspecified IPv6 address takes IPv4 clients too.
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
        a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) ec = platform::prepareListener(a);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

bool Server::listen(const std::string& host, const std::string& port, std::string& err) {
    // Port 0 lets the system choose: the first listener's port is then taken
    // for the others too; if another program holds it there, choose again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<tcp::endpoint> endpoints;
        if (!listenEndpoints(host, port, endpoints, err)) return false;
        bool retry = false;
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            // A copy, because the emplace_back below may move the vector's elements.
            tcp::endpoint ep = endpoints[i];
            if (i > 0 && ep.port() == 0 && !acceptors.empty()) {
                error_code ignored;
                ep.port(acceptors.front()->local_endpoint(ignored).port());
            }
            auto a = std::make_unique<tcp::acceptor>(*contexts[0]);
            if (error_code ec = openListener(*a, ep)) {
                // Loopback over IPv6 is optional; every other address must bind.
                if (host == "localhost" && ep.address().is_v6() &&
                    ec != asio::error::address_in_use)
                    continue;
                if (host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use) {
                    endpoints.emplace_back(asio::ip::address_v4::any(), ep.port());
                    continue;
                }
                // Dropping the acceptors closes what this attempt opened, so that a retry starts
                // afresh and a failure leaves nothing listening.
                acceptors.clear();
                // Tests endpoints[i] and not ep, which may already carry the first listener's
                // port: 0 here tells that the system chose the port, so another choice may help.
                if (endpoints[i].port() == 0 && ec == asio::error::address_in_use) {
                    retry = true;
                    break;
                }
                err = fmt::format("cannot listen on {}: {}", endpointText(ep), ec.message());
                return false;
            }
            acceptors.push_back(std::move(a));
        }
        if (!retry) {
            // Only a successful listen adds its host to the names that checkHost accepts.
            hostRule.listenOn(host);
            return true;
        }
    }
    err = "cannot find a port that every address is free on";
    return false;
}

unsigned short Server::port() const {
    error_code ec;
    return acceptors.empty() ? 0 : acceptors.front()->local_endpoint(ec).port();
}

bool Server::adopt(const std::vector<platform::PassedListener>& passed,
                   std::vector<std::string>& addresses, std::string& err) {
    for (const auto& l : passed) {
        auto a = std::make_unique<tcp::acceptor>(*contexts[0]);
        error_code ec;
        a->assign(l.protocol, l.socket, ec);
        if (ec) {
            err = fmt::format("cannot take descriptor {}: {}", l.socket, ec.message());
            return false;
        }
        addresses.push_back(endpointText(a->local_endpoint(ec)));
        acceptors.push_back(std::move(a));
    }
    return true;
}

// Closing cancels a pending accept, whose handler in acceptOn then sees operation_aborted and does
// not arm another. Running sessions are not touched.
void Server::stopAccepting() {
    for (auto& a : acceptors) {
        error_code ec;
        a->close(ec);
    }
}

void Server::start() {
    for (auto& a : acceptors) acceptOn(*a);
}

void Server::acceptOn(tcp::acceptor& a) {
    const std::size_t to = loops.choose ? loops.choose() : next++ % contexts.size();
    a.async_accept(*contexts[to], [this, &a, to](error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            acceptFailed(a, ec);
            return;
        }
        try {
            const std::shared_ptr<void> held = loops.enter ? loops.enter(to) : nullptr;
            admit(std::move(socket));
        } catch (const std::exception& e) {
            logf("Failed to start a connection: {}", e.what());
        }
        acceptOn(a);
    });
}

void Server::admit(tcp::socket socket) {
    std::optional<ConnectionSlot> slot = ConnectionSlot::take();
    if (!slot) {
        // Over the cap: closed at once, so that those admitted keep their share.
        error_code ignored;
        socket.close(ignored);
        return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (settings->limits.socketSendBuffer > 0)
        socket.set_option(asio::socket_base::send_buffer_size(settings->limits.socketSendBuffer),
                          ignored);
    // Read before the call, because the socket is moved in one of its arguments and the order in
    // which they are evaluated is not fixed.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket), std::move(*slot), *settings, hostRule, gate),
                   [](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           logf("HTTP connection failed: {}", x.what());
                       }
                   });
}

// A failed accept is retried after a pause (longer while descriptors are
// short) and reported at most once a second, with how often it happened.
void Server::acceptFailed(tcp::acceptor& a, const error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    ++acceptFailures;
    // Failures in between are only counted: at one every 5 ms, a line a second reports about 200.
    // Those after the last line wait for the next failure to be reported.
    if (now - lastAcceptReport >= std::chrono::seconds(1)) {
        logf("Failed to accept a connection: {} ({} times since the last report)", ec.message(),
             acceptFailures);
        acceptFailures = 0;
        lastAcceptReport = now;
    }
    // Descriptors and memory come back only as something else frees them, so these cases wait 100
    // ms, about ten tries a second instead of 200.
    const bool short_ = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                        ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    auto timer = std::make_shared<asio::steady_timer>(a.get_executor(),
                                                      std::chrono::milliseconds(short_ ? 100 : 5));
    // The handler holds the shared_ptr, which keeps the timer alive until it fires; destroying it
    // earlier would cancel the wait.
    timer->async_wait([this, &a, timer](error_code) { acceptOn(a); });
}

}  // namespace corvane::http
