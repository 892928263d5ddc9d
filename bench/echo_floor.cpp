// The transport floor: a bare WebSocket server on the same library, I/O model
// (an io_context per I/O thread, connections spread across them) and flags as
// the service. It answers each request with the frame the service would send
// for the mock "SendRawCmd", built from the request's id without a JSON parser.
// Usage: echo_floor PORT THREADS
// Prints one JSON object on standard output once it listens.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "json_line.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

asio::awaitable<void> session(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(true);
    beast::flat_buffer buf;
    std::string out;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        std::string_view in(static_cast<const char*>(buf.cdata().data()), buf.size());
        std::size_t start = in.find("\"id\":\"");
        std::size_t end = start == std::string_view::npos ? start : in.find('"', start + 6);
        out = "{\"id\":\"";
        if (end != std::string_view::npos) out.append(in.substr(start + 6, end - start - 6));
        out += "\",\"method\":\"\",\"args\":null,\"result\":\"YQA=\"}";
        buf.consume(buf.size());
        auto [wec, w] =
            co_await ws.async_write(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]), 2;
    const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int threads = std::max(1, std::atoi(argv[2]));
    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    for (int i = 0; i < threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor acceptor(*ctxs[0], {asio::ip::make_address("127.0.0.1"), port});
    corvane::bench::printLine({{"port", acceptor.local_endpoint().port()}, {"threads", threads}});
    std::size_t next = 0;
    std::function<void()> accept = [&] {
        acceptor.async_accept(*ctxs[next++ % ctxs.size()],
                              [&](boost::system::error_code ec, tcp::socket s) {
                                  if (!ec) {
                                      s.set_option(tcp::no_delay(true));
                                      auto ex = s.get_executor();
                                      asio::co_spawn(ex, session(std::move(s)), asio::detached);
                                  }
                                  accept();
                              });
    };
    accept();
    std::vector<std::thread> pool;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& c : ctxs) guards.push_back(asio::make_work_guard(*c));
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&, i] { ctxs[static_cast<std::size_t>(i)]->run(); });
    ctxs[0]->run();
}
