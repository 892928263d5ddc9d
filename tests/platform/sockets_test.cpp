// The platform's socket facilities on real loopback connections: the hang-up
// poller tells of a peer's end once and of nothing else, whatever thread adds
// or removes sockets while another waits; a send never waits, takes buffers in
// order, and tells of a peer that went without ending the process.
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/hangup_poller.h"
#include "platform/socket_send.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection over loopback: the side the platform is given (ours) and the
// peer.
struct Connected {
    explicit Connected(asio::io_context& ioc) : ours(ioc), peer(ioc) {
        tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
    }
    // The peer's end as a reset rather than a FIN.
    void resetPeer() {
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
    }
    tcp::socket ours, peer;
};

// The keys the poller tells of within limit, gathered until it has told of
// `until` keys or the time is up.
std::vector<uint64_t> goneWithin(HangupPoller& p, std::chrono::milliseconds limit,
                                 std::size_t until = 1) {
    std::vector<uint64_t> keys;
    const auto end = Clock::now() + limit;
    while (keys.size() < until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) break;
        auto gone = p.wait(left);
        EXPECT_EQ(gone.error, "");
        keys.insert(keys.end(), gone.keys.begin(), gone.keys.end());
    }
    return keys;
}

TEST(HangupPoller, TellsOfEachHangUpOnceAndOfNothingElse) {
    asio::io_context ioc;
    HangupPoller poller;
    ASSERT_TRUE(poller.ok());
    Connected finished(ioc), reset(ioc);
    ASSERT_TRUE(poller.add(finished.ours.native_handle(), 1));
    ASSERT_TRUE(poller.add(reset.ours.native_handle(), 2));

    // Data, and the time running out, tell of nothing.
    asio::write(finished.peer, asio::buffer(std::string("data")));
    EXPECT_EQ(goneWithin(poller, 100ms), std::vector<uint64_t>{});

    finished.peer.close();
    EXPECT_EQ(goneWithin(poller, 2s), std::vector<uint64_t>{1});
    // Written to after its peer went, the socket is reset too: told of once all the same.
    boost::system::error_code ec;
    for (int i = 0; i < 3; ++i) asio::write(finished.ours, asio::buffer(std::string("x")), ec);
    EXPECT_EQ(goneWithin(poller, 100ms), std::vector<uint64_t>{});

    reset.resetPeer();
    EXPECT_EQ(goneWithin(poller, 2s), std::vector<uint64_t>{2});
    EXPECT_EQ(goneWithin(poller, 100ms), std::vector<uint64_t>{});
    // A socket that cannot be watched is refused.
    EXPECT_FALSE(poller.add(kNoSocket, 3));
}

TEST(HangupPoller, SocketsComeAndGoWhileAnotherThreadWaits) {
    asio::io_context ioc;
    HangupPoller poller;
    ASSERT_TRUE(poller.ok());
    Connected added(ioc), removed(ioc), stays(ioc);
    ASSERT_TRUE(poller.add(removed.ours.native_handle(), 2));
    ASSERT_TRUE(poller.add(stays.ours.native_handle(), 3));

    std::vector<uint64_t> told;
    std::thread waiter([&] { told = goneWithin(poller, 3s, 2); });
    std::this_thread::sleep_for(50ms);  // the waiter is asleep by now
    ASSERT_TRUE(poller.add(added.ours.native_handle(), 1));
    poller.remove(removed.ours.native_handle());
    removed.peer.close();
    added.peer.close();
    std::this_thread::sleep_for(100ms);
    stays.peer.close();
    waiter.join();
    // The removed socket's end is not told; the one added meanwhile is, before
    // the one that went last.
    EXPECT_EQ(told, (std::vector<uint64_t>{1, 3}));
}

TEST(HangupPoller, AStopWakesTheWaitUnderWayAndEveryLaterOne) {
    asio::io_context ioc;
    HangupPoller poller;
    ASSERT_TRUE(poller.ok());
    Connected c(ioc);
    ASSERT_TRUE(poller.add(c.ours.native_handle(), 1));
    // The stop's own key is not a socket's.
    EXPECT_FALSE(poller.add(c.peer.native_handle(), std::numeric_limits<uint64_t>::max()));

    HangupPoller::Gone woken;
    std::thread waiter([&] { woken = poller.wait(3s); });  // not for ever: a lost stop fails
    std::this_thread::sleep_for(50ms);
    const auto stopped = Clock::now();
    poller.stop();
    waiter.join();
    EXPECT_TRUE(woken.stopped);
    EXPECT_LT(Clock::now() - stopped, 1s) << "the stop did not wake the wait";
    EXPECT_EQ(woken.keys, std::vector<uint64_t>{});
    EXPECT_EQ(woken.error, "");
    // Stopped for good, and a hang-up is still told beside the stop.
    c.peer.close();
    std::this_thread::sleep_for(50ms);
    const auto again = poller.wait(3s);
    EXPECT_TRUE(again.stopped);
    EXPECT_EQ(again.keys, std::vector<uint64_t>{1});
}

TEST(SocketSend, GathersBuffersInOrderAndShutsTheSendingSide) {
    asio::io_context ioc;
    Connected c(ioc);
    const std::string a = "head", b(3000, 'b'), d = "tail";
    const asio::const_buffer buffers[] = {asio::buffer(a), asio::buffer(b), asio::buffer(d)};
    const Sent s = sendNow(c.ours.native_handle(), buffers);
    EXPECT_EQ(s.bytes, a.size() + b.size() + d.size());
    EXPECT_FALSE(s.later);
    EXPECT_FALSE(s.error);

    shutdownSend(c.ours.native_handle());
    std::string got;
    boost::system::error_code ec;
    asio::read(c.peer, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);  // everything sent, then the end
    EXPECT_EQ(got, a + b + d);
}

TEST(SocketSend, AFullSocketTakesWhatFitsWithoutWaiting) {
    asio::io_context ioc;
    Connected c(ioc);
    c.ours.set_option(asio::socket_base::send_buffer_size(4096));
    // A send that waited would end in 2 s rather than never.
    const timeval limit{2, 0};
    ASSERT_EQ(::setsockopt(c.ours.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit),
              0);
    const std::string chunk(64 << 10, 'x');
    const asio::const_buffer buffers[] = {asio::buffer(chunk)};
    std::size_t taken = 0;
    bool full = false, part = false;
    const auto began = Clock::now();
    for (int i = 0; i < 1000 && !full; ++i) {
        const Sent s = sendNow(c.ours.native_handle(), buffers);
        ASSERT_FALSE(s.error) << s.error.message();
        taken += s.bytes;
        part = part || (s.bytes > 0 && s.bytes < chunk.size());
        full = s.later;
        EXPECT_EQ(s.later, s.bytes == 0);
    }
    EXPECT_TRUE(full);
    EXPECT_TRUE(part) << "the last send before the socket was full takes part of its chunk";
    EXPECT_LT(Clock::now() - began, 1s) << "a send waited for the socket";
    // The peer gets what was taken, no more and no less.
    c.ours.shutdown(tcp::socket::shutdown_send);
    std::string got;
    boost::system::error_code ec;
    asio::read(c.peer, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got.size(), taken);
}

TEST(SocketSend, APeerGoneIsAnErrorNotASignal) {
    // Left as the system has it, a peer's end would end this process.
    std::signal(SIGPIPE, SIG_DFL);
    asio::io_context ioc;
    Connected c(ioc);
    c.resetPeer();
    const std::string frame = "after the end";
    const asio::const_buffer buffers[] = {asio::buffer(frame)};
    Sent s;
    // The reset arrives asynchronously: a send or two may still be taken.
    for (int i = 0; i < 100 && !s.error; ++i) {
        s = sendNow(c.ours.native_handle(), buffers);
        if (!s.error) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(s.error == asio::error::connection_reset || s.error == asio::error::broken_pipe)
        << s.error.message();
    EXPECT_EQ(s.bytes, 0u);
    s = sendNow(c.ours.native_handle(), buffers);
    EXPECT_TRUE(s.error) << "a socket whose peer is gone takes nothing";
}

}  // namespace
}  // namespace corvane::platform
