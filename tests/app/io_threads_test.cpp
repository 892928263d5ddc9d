// The I/O threads follow the connections: a service in the test's own
// process, with a linger of milliseconds, starts threads as connections come
// (up to its most), serves every request on them, ends them once the
// connections have gone, and starts them again for the next ones.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/service.h"
#include "common/background.h"
#include "process.h"
#include "procfs.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kConnections = 16;
constexpr int kRequests = 100;

// kConnections clients each sending kRequests APDUs at once; the most I/O
// threads seen running meanwhile, and the answers that were not right.
struct Burst {
    std::size_t mostThreads = 0;
    int wrong = 0;
};

Burst burst(app::Service& service, int port) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(WsClient::connect(port));
        if (!clients.back()) return {0, kConnections * kRequests};
    }
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> load;
    for (auto& c : clients)
        load.emplace_back([&, client = c.get()] {
            if (client->result("ConnectToReader", R"(["r"])") != "true") ++wrong;
            for (int i = 0; i < kRequests; ++i)
                if (client->result("SendRawCmd", R"(["r",0,[0,164,4,0,0]])") != "\"YQA=\"") ++wrong;
            ++done;
        });
    Burst b;
    while (done < kConnections) {
        b.mostThreads = std::max(b.mostThreads, service.ioThreadsRunning());
        std::this_thread::sleep_for(milliseconds(2));
    }
    for (auto& t : load) t.join();
    b.wrong = wrong;
    return b;
}

// Whether the service is back to n I/O threads, and the process to
// processThreads, within the limit.
bool backTo(app::Service& service, std::size_t n, int processThreads) {
    const auto until = Clock::now() + bound(5s);
    while (Clock::now() < until) {
        if (service.ioThreadsRunning() == n && threadCount(getpid()) == processThreads) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

TEST(IoThreads, FollowTheConnectionsAndEndWhenTheyHaveGone) {
    app::IoThreads following;
    following.base = 2;
    following.most = 6;
    following.perThread = 2;
    following.linger = milliseconds(50);
    struct Case {
        const char* label;
        app::IoThreads threads;
        std::size_t whileBusy;
    };
    const Case cases[] = {
        {"by default: two, then one for every two connections, up to the most", following, 6},
        {"-io-threads 3: three from the start, never more", app::IoThreads::fixed(3), 3},
    };
    // Its threads are the service's from the start, as start-up makes them.
    startBackground();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Settings s;
        s.mode = Mode::Mock;
        auto service = std::make_unique<app::Service>(std::move(s), c.threads);
        std::string err;
        ASSERT_TRUE(service->listen("127.0.0.1", "0", err)) << err;
        service->start();
        const int port = service->port();
        EXPECT_EQ(service->ioThreadsRunning(), c.threads.base);
        // Once what start-up began has settled (the descriptors of the
        // loops to come are made beside the first accept).
        int processThreads = threadCount(getpid());
        for (int settled = 0; settled < 5;) {
            std::this_thread::sleep_for(milliseconds(10));
            const int now = threadCount(getpid());
            settled = now == processThreads ? settled + 1 : 0;
            processThreads = now;
        }
        // Twice: the threads that ended start again for the next connections.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first connections" : "the next ones");
            const Burst b = burst(*service, port);
            EXPECT_EQ(b.wrong, 0);
            EXPECT_EQ(b.mostThreads, c.whileBusy);
            EXPECT_TRUE(backTo(*service, c.threads.base, processThreads))
                << service->ioThreadsRunning() << " I/O threads, " << threadCount(getpid())
                << " in the process (" << processThreads << " before)";
        }
        service.reset();
    }
}

}  // namespace
}  // namespace corvane::test
