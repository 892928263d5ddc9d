// From a card's insertion to the "CardInserted" notification on each of many
// watching connections, against what a program calling SCardGetStatusChange
// directly sees of the same insertion. Puts our virtual card into reader 0
// (card port PORT) and takes it out, ROUNDS times.
// Usage: watch SERVICE_PORT CARD_PORT CONNECTIONS ROUNDS
// Prints one JSON object on standard output: the delays over all connections
// and rounds, and how many connections missed a notification.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include "direct_watch.h"
#include "json_line.h"
#include "pcsc/pcsc.h"
#include "stats.h"
#include "vcard.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using corvane::bench::percentile;
using corvane::bench::rounded;

namespace {

struct Watcher {
    explicit Watcher(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<asio::ip::tcp::socket> ws;
    boost::beast::flat_buffer buf;
    std::vector<Clock::time_point> inserted;  // one per round
};

void readNext(Watcher& w, std::mutex& m) {
    w.ws.async_read(w.buf, [&w, &m](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        const std::string msg = boost::beast::buffers_to_string(w.buf.data());
        w.buf.clear();
        if (msg.find("\"type\":\"CardInserted\"") != std::string::npos) {
            std::lock_guard lock(m);
            w.inserted.push_back(Clock::now());
        }
        readNext(w, m);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: watch SERVICE_PORT CARD_PORT CONNECTIONS ROUNDS\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int cardPort = std::atoi(argv[2]);
    const int n = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);

    std::mutex m;  // the watchers' times
    corvane::bench::DirectWatch reference;
    if (!reference.start()) return std::fprintf(stderr, "no PC/SC context\n"), 1;

    asio::io_context ioc;
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < n; ++i) {
        auto w = std::make_unique<Watcher>(ioc);
        w->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        w->ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
        w->ws.handshake("localhost", "/ws");
        w->ws.write(asio::buffer(std::string(R"({"id":"w","method":"WatchReaders","args":[]})")));
        w->ws.read(w->buf);
        w->buf.clear();
        readNext(*w, m);
        watchers.push_back(std::move(w));
    }
    auto guard = asio::make_work_guard(ioc);
    std::thread io([&] { ioc.run(); });

    corvane::test::VirtualCard card(cardPort);
    for (int r = 0; r < rounds; ++r) {
        if (!card.insert()) return std::fprintf(stderr, "no card inserted\n"), 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        card.remove();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto direct = reference.stop();
    guard.reset();
    ioc.stop();
    io.join();

    std::vector<double> added;
    std::size_t missing = 0;
    {
        std::lock_guard lock(m);
        for (const auto& w : watchers) {
            if (w->inserted.size() != direct.size()) ++missing;
            for (std::size_t i = 0; i < std::min(w->inserted.size(), direct.size()); ++i)
                added.push_back(
                    std::chrono::duration<double, std::milli>(w->inserted[i] - direct[i]).count());
        }
    }
    corvane::bench::printDelays(
        {
            {"connections", n},
            {"rounds", direct.size()},
            {"missing", missing},
        },
        std::move(added));
    return 0;
}
