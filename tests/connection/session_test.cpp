// A session's deadlines and pings, on a service in the test's own process
// with limits of milliseconds.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/memory_budget.h"
#include "connection/hub.h"
#include "in_process.h"
#include "process.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long after its admission the service ended the raw client's
// connection, calling tick between reads; nullopt when still open after
// `within`.
std::optional<milliseconds> endedAfter(RawWsClient& c, milliseconds within,
                                       const std::function<void()>& tick) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
        if (c.endedWithin(50ms))
            return std::chrono::duration_cast<milliseconds>(Clock::now() - c.admitted);
        tick();
    }
    return std::nullopt;
}

struct Session : InProcess {};

// A client that answers no ping is dropped once the read deadline passes,
// silently; one whose library answers the service's pings stays.
TEST_F(Session, ReadDeadlineMovesOnlyWithPongs) {
    Limits l;
    l.readDeadline = 600ms;
    l.pingInterval = 200ms;
    start(l);
    auto live = WsClient::connect(port);
    ASSERT_TRUE(live);
    RawWsClient deaf(port);
    int n = 0;
    auto ended = endedAfter(deaf, 3s, [&] {
        // Requests alone would not keep a client: its pong answers do.
        EXPECT_EQ(live->result("GetChipIdentifier", "[]"), "\"\"") << n;
        ++n;
    });
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended, 590ms);
    EXPECT_LT(*ended, bound(1200ms));
    // The live one stays well past the deadline.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(live->result("GetChipIdentifier", "[]"), "\"\"");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(live->pingsSeen(), 4u);
    EXPECT_FALSE(live->ended());
}

// Pongs keep a connection, but not a message that never ends: one begun and
// then left with only pongs behind it is dropped at the message deadline.
TEST_F(Session, AnUnfinishedMessageHasItsOwnDeadline) {
    Limits l;
    l.readDeadline = 10s;
    l.messageDeadline = 400ms;
    start(l);
    RawWsClient r(port);
    r.frame(0x01, R"({"id":)");  // a text message's first fragment
    auto ended = endedAfter(r, 3s, [&] { r.frame(0x8A, ""); });
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended, 390ms);
    EXPECT_LT(*ended, bound(1s));
    // The same pongs, with every message finished, keep a connection.
    RawWsClient idle(port);
    EXPECT_FALSE(endedAfter(idle, 1s, [&] { idle.frame(0x8A, ""); }));
}

// A watcher that does not read its reader events is closed once they pile up
// past the bound; the monitor (here the mock readers) and every other watcher
// carry on.
TEST_F(Session, AWatcherThatDoesNotReadIsClosed) {
    Limits l;
    l.watchQueue = 256;
    l.socketSendBuffer = 8192;  // so that a client that does not read fills up soon
    start(l);
    RawWsClient deaf(port, {}, 4096);
    deaf.frame(0x81, rpc("w", "WatchReaders", "[]"));
    auto watcher = WsClient::connect(port);
    ASSERT_TRUE(watcher);
    ASSERT_EQ(watcher->result("WatchReaders", "[]"), "true");
    std::this_thread::sleep_for(50ms);
    // A driver that puts cards in and takes them out, its answers read and
    // dropped on the side; it keeps within 100 events of the watcher that
    // reads, so that only the deaf one falls behind, however loaded the machine.
    RawWsClient driver(port);
    // Drained on a descriptor of its own: the socket object is not for two
    // threads at once.
    std::jthread drain([fd = ::dup(driver.socket().native_handle()),
                        until = std::chrono::steady_clock::now() + bound(20s)] {
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) < 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
        ::close(fd);
    });
    const int events = 3000;
    std::atomic<int> seen{0};
    std::atomic<bool> readingEnded{false};
    std::jthread reading([&] {
        while (seen < events && watcher->notification(bound(5s))) ++seen;
        readingEnded = true;
    });
    for (int i = 0; i < events && !readingEnded; ++i) {
        while (seen + 100 < i && !readingEnded) std::this_thread::sleep_for(1ms);
        driver.frame(0x81, rpc(std::to_string(i), "SimulateCard",
                               std::string("[\"Gemalto PC Twin Reader\",") +
                                   (i % 2 ? "false" : "true") + "]"));
    }
    reading.join();
    EXPECT_EQ(seen.load(), events);
    // The deaf one is gone; the two others are still there.
    for (int i = 0; i < 100 && connection::hub.count() > 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(connection::hub.count(), 2);
    EXPECT_EQ(watcher->result("GetChipIdentifier", "[]"), "\"\"");
    boost::system::error_code ec;
    driver.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    drain.join();
}

// A short request that cannot have the memory it takes to read, the budget
// being spent, is not left unanswered: its connection closes with 1013, and
// what it took comes back. One that fits is answered as ever.
TEST_F(Session, AShortRequestWithoutMemoryClosesWith1013) {
    Limits l;
    // Enough for the buffer a message takes past its first read (64 KiB),
    // not for that and the values of the one below too.
    l.memoryBudget = 96 * 1024;
    l.closeWrite = 100ms;
    start(l);
    std::string apdu = "[0";
    for (int i = 1; i < 1900; ++i) apdu += ",0";  // about 30 KB of values
    RawWsClient r(port);
    r.frame(0x81, rpc("1", "GetChipIdentifier", "[]"));
    auto first = r.next(bound(2s));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"id":"1","method":"","args":null,"result":""})");
    r.frame(0x81, rpc("2", "SendRawCmd", R"(["r",0,)" + apdu + "]]"));
    EXPECT_EQ(r.closeCode(bound(2s)), 1013);
    EXPECT_TRUE(r.endedWithin(bound(2s)));
    for (int i = 0; i < 100 && memoryBudget().used() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(memoryBudget().used(), 0u);
}

// The lines an encoding job writes after its answer (its completion) count
// in its peer's share of the log, as the lines of its request do: a client
// that runs job after job gets its share, and what is past it is told.
TEST_F(Session, AJobsLaterLinesCountInItsPeersShare) {
    Limits l;
    l.jobDuration = 1ms;
    start(l);
    // The service's log, in this process: standard error to a file for the test.
    const int fd = memfd_create("log", 0), saved = dup(STDERR_FILENO);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    const std::string tmpl(900, 't');
    auto c = WsClient::connect(port, {{"Origin", "http://localhost:7004"}});
    ASSERT_TRUE(c);
    ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    const auto t0 = Clock::now();
    int jobs = 0;
    for (; Clock::now() - t0 < 1500ms; ++jobs) {
        ASSERT_NE(c->result("EncodeFromQueue", "[\"" + tmpl + "\",null]"), "<none>");
        ASSERT_NE(c->notification(bound(2s)).value_or("").find("ProcessCompleted"),
                  std::string::npos);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1200ms);  // what was dropped is told within a second
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string log(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    ASSERT_EQ(pread(fd, log.data(), log.size(), 0), static_cast<ssize_t>(log.size()));
    close(fd);
    std::size_t completed = 0, bytes = 0;
    for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string_view line(log.data() + at, nl - at);
        if (line.find("proc_" + tmpl) == line.npos) continue;
        bytes += line.size() + 1;
        if (line.find("Encoding completed: proc_") != line.npos) ++completed;
    }
    EXPECT_GT(jobs * 3000.0, LogQuota::kPeer.burst + LogQuota::kPeer.perSecond * seconds);
    EXPECT_LT(completed, static_cast<std::size_t>(jobs));
    EXPECT_LE(bytes, LogQuota::kPeer.burst + LogQuota::kPeer.perSecond * seconds + 16 * 1024);
    EXPECT_NE(log.find(R"(log lines of origin "http://localhost:7004")"), std::string::npos);
}

// An answer the socket takes only in part goes out whole all the same, and
// the answers behind it follow in order: a client that reads late gets every
// frame intact.
TEST_F(Session, AnswersTheSocketTakesInPartArriveWhole) {
    Limits l;
    l.socketSendBuffer = 4096;
    start(l);
    RawWsClient slow(port, {}, 4096);
    // Each failure's reason holds the alias: answers of about 100 KB each.
    const std::string alias(100000, 'a');
    const std::string aliasJson = "\"" + alias + "\"";
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) {
        slow.frame(0x81, rpc("c" + std::to_string(i), "ConnectToCard", "[" + aliasJson + "]"));
        slow.frame(0x81, rpc("e" + std::to_string(i), "GetLastError", "[]"));
    }
    std::this_thread::sleep_for(200ms);  // the service meets a full socket meanwhile
    for (int i = 0; i < kRounds; ++i) {
        auto connect = slow.next(bound(5s));
        ASSERT_TRUE(connect);
        EXPECT_EQ(connect->payload, R"({"id":"c)" + std::to_string(i) +
                                        R"(","method":"","args":null,"result":false})");
        auto error = slow.next(bound(5s));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->opcode, 0x1);
        EXPECT_EQ(
            error->payload,
            R"({"id":"e)" + std::to_string(i) +
                R"(","method":"","args":null,"result":{"code":"","message":"Reader not found: )" +
                alias + R"(","method":"ConnectToCard"}})");
    }
}

// The service's watch on its clients' hang-ups ends with the service: its
// thread joined and its descriptors closed, so that nothing of it is left to
// race with the process's end.
TEST_F(Session, TheHangupWatchEndsWithTheService) {
    // A sanitizer's own thread starts with the process's first other thread.
    std::thread([] {}).join();
    const int threads = threadCount(::getpid());
    const std::size_t descriptors = openDescriptors(::getpid());
    start(Limits{});
    {
        auto client = WsClient::connect(port);  // a session the watch watches
        ASSERT_TRUE(client);
        EXPECT_EQ(client->result("GetChipIdentifier", "[]"), "\"\"");
    }
    service.reset();
    // Threads of the service that end on their own go within a moment.
    const auto until = Clock::now() + 2s;
    while (threadCount(::getpid()) != threads && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threadCount(::getpid()), threads);
    EXPECT_EQ(openDescriptors(::getpid()), descriptors) << descriptorList(::getpid());
}
}  // namespace
}  // namespace corvane::test
