// Round-trip times of one RPC over one WebSocket connection, closed loop.
// Usage: rtt PORT COUNT METHOD ARGS_JSON [SETUP_METHOD SETUP_ARGS ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT COUNT METHOD ARGS [SETUP_METHOD SETUP_ARGS]...\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("localhost", "/ws");
    ws.text(true);
    boost::beast::flat_buffer buf;
    auto call = [&](const std::string& method, const std::string& args, int id) {
        std::string req = "{\"id\":\"" + std::to_string(id) + "\",\"method\":\"" + method + "\",\"args\":" + args + "}";
        ws.write(asio::buffer(req));
        buf.clear();
        ws.read(buf);
        return boost::beast::buffers_to_string(buf.data());
    };
    for (int i = 5; i + 1 < argc; i += 2) std::fprintf(stderr, "setup: %s\n", call(argv[i], argv[i + 1], -1).c_str());
    std::string first = call(argv[3], argv[4], 0);
    std::fprintf(stderr, "first answer: %s\n", first.c_str());
    for (int i = 0; i < std::min(count / 10, 1000); ++i) call(argv[3], argv[4], i);  // warm-up
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        call(argv[3], argv[4], i);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    std::printf("count=%d p50=%.1fus p90=%.1fus p99=%.1fus max=%.1fus\n", count, pct(0.5), pct(0.9), pct(0.99),
                us.back());
}
