#include "http/server.h"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "connection/admission.h"
#include "http/response.h"
#include "http/status.h"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string src(p);
    if (src[0] != '/') src.insert(src.begin(), '/');
    // Lexical clean of a rooted path.
    std::vector<std::string_view> parts;
    std::string_view rest(src);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto seg : parts) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) out = "/";
    if (src.back() == '/' && out != "/") {
        out.push_back('/');
    }
    return out;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

Response redirect(const Request& req, const std::string& location) {
    std::string body;
    std::string_view ct;
    if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) ct = "text/html; charset=utf-8";
    if (req.method() == bhttp::verb::get)
        body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    Response res = makeResponse(req, bhttp::status::moved_permanently, ct, std::move(body));
    res.set(bhttp::field::location, location);
    return res;
}

asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(1 << 20);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
                // A malformed request gets a plain 400 and the connection ends.
                std::string reply =
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n400 Bad Request";
                co_await asio::async_write(stream, asio::buffer(reply),
                                           asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
        Request req = parser.release();
        std::string_view target(req.target().data(), req.target().size());
        if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
            std::size_t start = target.find("//") + 2;
            std::size_t slash = target.find('/', start);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        std::size_t q = target.find('?');
        std::string_view rawPath = target.substr(0, q);
        std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
        std::string path;
        Response res;
        if (!percentDecode(rawPath, path)) {
            res = plainError(req, bhttp::status::bad_request, "Bad Request");
        } else if (std::string clean = cleanPath(path); clean != path) {
            if (!query.empty()) {
                clean.push_back('?');
                clean.append(query);
            }
            res = redirect(req, clean);
        } else if (path == "/ws") {
            auto admitted = co_await connection::HandleWebSocket(stream, buffer, req);
            if (admitted == connection::Admission::Done) co_return;
            continue;
        } else if (path == "/health") {
            res = HandleHealth(req);
        } else if (path == "/info") {
            res = HandleInfo(req);
        } else {
            res = plainError(req, bhttp::status::not_found, "404 page not found");
        }
        error_code wec = co_await writeResponse(stream, req, res);
        if (wec || !res.keep_alive()) break;
    }
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

bool resolvePort(const std::string& port, unsigned short& out, std::string& err) {
    if (port.empty()) {
        out = 0;
        return true;
    }
    bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        if (port.size() > 5 || std::stoul(port) > 65535) {
            err = fmt::format("listen tcp: address {}: invalid port", port);
            return false;
        }
        out = static_cast<unsigned short>(std::stoul(port));
        return true;
    }
    struct servent* se = getservbyname(port.c_str(), "tcp");
    if (!se) {
        err = fmt::format("listen tcp: lookup tcp/{}: unknown port", port);
        return false;
    }
    out = ntohs(static_cast<uint16_t>(se->s_port));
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
        err = fmt::format("listen tcp: lookup {}: {}", host, ec ? ec.message() : "no such host");
        return false;
    }
    out.push_back(results.begin()->endpoint());
    return true;
}

error_code openListener(tcp::acceptor& a, const tcp::endpoint& ep) {
    error_code ec;
    a.open(ep.protocol(), ec);
    // The unspecified IPv6 address takes IPv4 clients too.
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

bool Server::listen(const std::string& host, const std::string& port, std::string& err) {
    std::vector<tcp::endpoint> endpoints;
    if (!listenEndpoints(host, port, endpoints, err)) return false;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& ep = endpoints[i];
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
            std::string where = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
            err = fmt::format("listen tcp {}: bind: {}", where, ec.message());
            return false;
        }
        acceptors.push_back(std::move(a));
    }
    return true;
}

void Server::start() {
    for (auto& a : acceptors) acceptOn(*a);
}

void Server::acceptOn(tcp::acceptor& a) {
    asio::io_context& target = *contexts[next++ % contexts.size()];
    a.async_accept(target, [this, &a](error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            logf("http: Accept error: {}; retrying in 5ms", ec.message());
            auto timer = std::make_shared<asio::steady_timer>(a.get_executor(), std::chrono::milliseconds(5));
            timer->async_wait([this, &a, timer](error_code) { acceptOn(a); });
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(std::move(socket)), asio::detached);
        acceptOn(a);
    });
}

}  // namespace corvane::http
