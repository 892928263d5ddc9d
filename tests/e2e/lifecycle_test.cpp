// The service as a workstation runs it: started on demand by a service
// manager's sockets, gone again when idle, stopped cleanly by a signal.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "environment.h"
#include "pcsc/pcsc.h"
#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;
const char* kActivate = "/usr/bin/systemd-socket-activate";

// The service behind the sockets a service manager (here
// systemd-socket-activate) holds for it; it starts on the first connection.
std::unique_ptr<Process> activated(const std::vector<std::string>& listen,
                                   std::vector<std::string> args,
                                   const std::string& binary = CORVANE_BINARY) {
    std::vector<std::string> argv{kActivate};
    for (const auto& l : listen) {
        argv.push_back("-l");
        argv.push_back(l);
    }
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::start(argv);
}

TEST(Lifecycle, ServesOnTheSocketsItIsGiven) {
    if (access(kActivate, X_OK) != 0)
        GTEST_SKIP() << "needs systemd-socket-activate (package systemd)";
    const int port = freePort();
    const std::string p = std::to_string(port);
    struct Case {
        const char* label;
        std::vector<std::string> listen;
        std::string addresses;
    };
    const Case cases[] = {
        {"one socket", {"127.0.0.1:" + p}, "127.0.0.1:" + p},
        {"two sockets", {"127.0.0.1:" + p, "[::1]:" + p}, "127.0.0.1:" + p + ", [::1]:" + p},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto mgr = activated(c.listen, {"-mock", "-port", "9", "-ephemeral"});
        ASSERT_TRUE(waitListening(port));
        // Nothing runs until the first client: then the service starts, on
        // the sockets it is given, whatever -port says.
        EXPECT_EQ(mgr->err().find("Corvane starting"), std::string::npos);
        EXPECT_EQ(httpRequest(port, "GET", "/health").body, "{\"status\":\"ok\"}\n");
        ASSERT_TRUE(mgr->waitFor("Corvane starting on " + c.addresses + " (mode: mock"));
        EXPECT_EQ(mgr->err().find("Auto-selected port"), std::string::npos);
        auto ws = WsClient::connect(port);
        ASSERT_TRUE(ws);
        EXPECT_EQ(ws->result("GetChipIdentifier", "[]"), "\"\"");
        // Ephemeral: gone with its last client.
        ws.reset();
        EXPECT_EQ(mgr->waitExit(bound(3s)), 0);
        EXPECT_TRUE(mgr->waitFor("All clients disconnected, exiting (ephemeral mode)"));
    }
}

// In ephemeral mode the service also leaves when no client has come for the
// idle time: one started for a client that never upgrades goes away again.
TEST(Lifecycle, IdleExit) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool http;    // a plain HTTP client comes and goes meanwhile
        bool client;  // a WebSocket client stays a while
        bool exits;
    };
    const Case cases[] = {
        {"no client from the start", {"-ephemeral", "-idle-timeout", "300ms"}, false, false, true},
        {"plain HTTP clients do not count",
         {"-ephemeral", "-idle-timeout", "300ms"},
         true,
         false,
         true},
        {"a WebSocket client holds it",
         {"-ephemeral", "-idle-timeout", "300ms"},
         false,
         true,
         false},
        {"only in ephemeral mode", {"-idle-timeout", "300ms"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int port;
        const auto t0 = Clock::now();
        auto p = startMock(port, c.args);
        std::unique_ptr<WsClient> ws;
        if (c.http) {
            EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
        }
        if (c.client) ws = WsClient::connect(port);
        const auto status = p->waitExit(bound(1s));
        if (c.exits) {
            EXPECT_EQ(status, 0);
            EXPECT_GE(Clock::now() - t0, 290ms);
            EXPECT_EQ(logLines(p->err()).back(), "Idle timeout reached, exiting");
        } else {
            EXPECT_FALSE(status) << p->err();
        }
        if (ws) {
            EXPECT_EQ(ws->result("GetChipIdentifier", "[]"), "\"\"");
            ws.reset();
            EXPECT_EQ(p->waitExit(bound(2s)), 0);
            EXPECT_EQ(logLines(p->err()).back(),
                      "All clients disconnected, exiting (ephemeral mode)");
        }
    }
}

TEST(Lifecycle, SignalsStopItCleanly) {
    const std::pair<int, const char*> cases[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [sig, name] : cases) {
        SCOPED_TRACE(name);
        int port;
        auto p = startMock(port);
        RawWsClient c(port);
        c.frame(0x81, rpc("1", "GetChipIdentifier", "[]"));
        ASSERT_TRUE(c.next());
        const auto t0 = Clock::now();
        p->kill(sig);
        EXPECT_EQ(c.closeCode(bound(1s)), 1001);
        EXPECT_EQ(p->waitExit(bound(1s)), 0);
        EXPECT_LT(Clock::now() - t0, bound(1s));
        EXPECT_EQ(logLines(p->err()).back(), std::string("Shutting down (") + name + ")");
    }
}

// A real-mode stop: clients told with 1001, the wait cancelled, the cards
// released, so that another program can have the card to itself at once.
TEST(Lifecycle, StopReleasesTheCards) {
    REQUIRE_PCSCD();
    VirtualCard card(Pcscd::cardPort(0));
    ASSERT_TRUE(card.insert());
    const int port = freePort();
    auto p = startService({"-port", std::to_string(port)});
    ASSERT_TRUE(waitListening(port));
    auto a = WsClient::connect(port);  // device_0, admitted before w begins
    ASSERT_TRUE(a);
    ASSERT_EQ(a->result("ConnectToReader", R"(["r"])"), "true");
    ASSERT_EQ(a->result("ConnectToCard", R"(["r"])"), "true");
    ASSERT_EQ(a->result("BeginTransaction", R"(["r"])"), "true");
    auto w = WsClient::connect(port);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->result("AttachReader", std::string("[\"e\",\"") + kReader1 + "\"]"), "true");
    w->sendText(rpc("w", "WaitCardInsertion", R"(["e"])"));
    ASSERT_TRUE(p->waitFor("[device_1] Calling GetStatusChange with timeout=-1"));
    const auto t0 = Clock::now();
    p->kill(SIGTERM);
    EXPECT_FALSE(a->read(bound(1s)));
    EXPECT_EQ(static_cast<int>(a->closeReason().code), 1001);
    EXPECT_FALSE(w->read(bound(1s)));  // the wait is not answered: its client is told to go
    EXPECT_EQ(static_cast<int>(w->closeReason().code), 1001);
    EXPECT_EQ(p->waitExit(bound(1s)), 0);
    EXPECT_LT(Clock::now() - t0, bound(1s));
    pcsc::Context ctx;
    ASSERT_TRUE(pcsc::Context::establish(ctx).ok());
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    EXPECT_EQ(SCardConnect(ctx.handle(), kReader0, SCARD_SHARE_EXCLUSIVE,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    if (h) SCardDisconnect(h, SCARD_LEAVE_CARD);
}

// The code of the close frame that ends what the service sends, after the
// answers still coming; -1 when the connection ends without one.
int closeCodeAtTheEnd(RawWsClient& c, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
        auto f =
            c.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!f) return -1;
        if (f->opcode != 0x8) continue;
        if (f->payload.size() < 2) return 0;
        return (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
    }
    return -1;
}

// Stops with connections of every kind open, again and again: connections on
// threads of their own and past the budget on the shared ones, waits, a
// transaction through an alias and one through a context, a status change
// without a limit, a card call of 3 s in flight, and a crowd that left just
// before. Every client still there is told 1001 and the service exits with
// 0 within a second each time. CORVANE_STOP_ROUNDS sets how often (8 by
// default).
TEST(Lifecycle, StopsCleanlyWhateverItsConnectionsAreDoing) {
    REQUIRE_PCSCD();
    const char* env = std::getenv("CORVANE_STOP_ROUNDS");
    const int rounds = env ? std::atoi(env) : 8;
    VirtualCard card(Pcscd::cardPort(0)), slow(Pcscd::cardPort(1));
    ASSERT_TRUE(card.insert());
    ASSERT_TRUE(slow.insert());
    slow.setDelay(3000ms);
    const std::string r0 = kReader0, r1 = kReader1;
    struct Kind {
        const char* what;
        std::vector<std::string> requests;  // sent one after the other; the last not awaited
        // 1 or 2: once, in odd or even rounds only: a card call of 3 s, which
        // the card takes in turn, or a transaction, which a connect to its
        // reader waits for.
        int parity = 0;
    };
    const std::string est = rpc("e", "SCardEstablishContext", "[]");
    const Kind kinds[] = {
        {"idle", {rpc("1", "ListReaders", "[]")}},
        {"alias transaction",
         {rpc("1", "AttachReader", "[\"r\",\"" + r0 + "\"]"), rpc("2", "ConnectToCard", "[\"r\"]"),
          rpc("3", "BeginTransaction", "[\"r\"]")},
         2},
        {"alias wait",
         {rpc("1", "AttachReader", "[\"r\",\"" + r1 + "\"]"),
          rpc("2", "WaitCardRemoval", "[\"r\"]")}},
        {"a 3 s card call",
         {rpc("1", "AttachReader", "[\"r\",\"" + r1 + "\"]"), rpc("2", "ConnectToCard", "[\"r\"]"),
          rpc("3", "SendRawCmd", "[\"r\",0,[0,164,4,0]]")},
         1},
        {"context transaction and status change",
         {est, est, rpc("c", "SCardConnect", "[1,\"" + r0 + "\",\"shared\",[\"t0\",\"t1\"]]"),
          rpc("t", "SCardBeginTransaction", "[1,1]"),
          rpc("w", "SCardGetStatusChange", "[2,[{\"reader\":\"" + r0 + "\",\"currentState\":0}]]")},
         1},
        {"a 3 s card call on a second context",
         {est, est, rpc("c", "SCardConnect", "[2,\"" + r1 + "\",\"shared\",[\"t0\",\"t1\"]]"),
          rpc("x", "SCardTransmit", "[2,1,[0,164,4,0]]")},
         2},
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int port;
        // A small budget: some connections are served on the shared threads.
        auto p = startReal(port, {"-pcsc-contexts", "10"});
        ASSERT_TRUE(waitListening(port));
        std::vector<std::pair<const char*, std::unique_ptr<RawWsClient>>> open;
        for (int copy = 0; copy < 2; ++copy)
            for (const auto& k : kinds) {
                if (k.parity && (copy > 0 || k.parity % 2 != round % 2)) continue;
                auto c = std::make_unique<RawWsClient>(port);
                for (std::size_t i = 0; i < k.requests.size(); ++i) {
                    c->frame(0x81, k.requests[i]);
                    if (i + 1 < k.requests.size()) {
                        ASSERT_TRUE(c->next(bound(5s))) << k.what;
                    }
                }
                open.emplace_back(k.what, std::move(c));
            }
        // A crowd that leaves at once, right before the stop.
        {
            std::vector<std::unique_ptr<RawWsClient>> crowd;
            for (int i = 0; i < 48; ++i) {
                crowd.push_back(std::make_unique<RawWsClient>(port));
                crowd.back()->frame(0x81, rpc("1", "ConnectToReader", "[\"c\"]"));
            }
            std::this_thread::sleep_for(300ms);
            for (auto& c : crowd) {
                linger l{1, 0};
                setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
        }
        const auto t0 = Clock::now();
        p->kill(SIGTERM);
        for (auto& [what, c] : open) EXPECT_EQ(closeCodeAtTheEnd(*c, bound(2s)), 1001) << what;
        EXPECT_EQ(p->waitExit(bound(2s)), 0) << p->err().substr(0, 3000);
        EXPECT_LT(Clock::now() - t0, bound(1500ms));
        if (HasFailure()) break;
    }
}

// 512 real-mode clients, each on a thread of its own,
// leave at once (RST), and the service is stopped right after, while their
// sessions end and their threads go: it exits with 0, again and again
// (CORVANE_STOP_ROUNDS, 16 by default).
TEST(Lifecycle, StopsRightAfterACrowdLeaves) {
    REQUIRE_PCSCD();
    const char* env = std::getenv("CORVANE_STOP_ROUNDS");
    const int rounds = env ? std::atoi(env) : 16;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int port;
        // A budget that gives every one of them a thread of its own.
        auto p = startReal(port, {"-pcsc-contexts", "600"});
        ASSERT_TRUE(waitListening(port));
        std::vector<std::unique_ptr<RawWsClient>> crowd;
        for (int i = 0; i < 512; ++i) {
            crowd.push_back(std::make_unique<RawWsClient>(port));
            crowd.back()->frame(0x81, rpc("1", "ConnectToReader", "[\"c\"]"));
        }
        for (auto& c : crowd) ASSERT_TRUE(c->next(bound(5s)));
        auto stays = std::make_unique<RawWsClient>(port);
        for (auto& c : crowd) {
            linger l{1, 0};
            setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        crowd.clear();
        // From at once to while the last of them end.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 8));
        p->kill(SIGTERM);
        EXPECT_EQ(closeCodeAtTheEnd(*stays, bound(2s)), 1001);
        EXPECT_EQ(p->waitExit(bound(2s)), 0) << p->err().substr(0, 2000);
        if (HasFailure()) break;
    }
}

// The Debian package, given by CORVANE_DEB (scripts/test's package stage
// builds and installs it first).
std::string output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int rc = pclose(f);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        const char* deb = getenv("CORVANE_DEB");
        if (!deb) GTEST_SKIP() << "set CORVANE_DEB to the package (scripts/test, stage package)";
        deb_ = deb;
    }
    std::string deb_;
};

TEST_F(Package, HoldsTheServiceItsPageAndItsUnits) {
    // Mode and owner of each file, as dpkg-deb lists them.
    const std::map<std::string, std::string> expected = {
        {"./usr/bin/corvane", "-rwxr-xr-x root/root"},
        {"./usr/share/man/man1/corvane.1.gz", "-rw-r--r-- root/root"},
        {"./usr/lib/systemd/user/corvane.socket", "-rw-r--r-- root/root"},
        {"./usr/lib/systemd/user/corvane.service", "-rw-r--r-- root/root"},
        {"./usr/share/doc/corvane/copyright", "-rw-r--r-- root/root"},
        {"./usr/share/doc/corvane/changelog.gz", "-rw-r--r-- root/root"},
        {"./usr/share/doc/corvane/protocol.md.gz", "-rw-r--r-- root/root"},
        {"./usr/share/doc/corvane/consent.md.gz", "-rw-r--r-- root/root"},
        {"./usr/share/doc/corvane/virtual-cards.md.gz", "-rw-r--r-- root/root"},
    };
    std::map<std::string, std::string> files;
    std::istringstream listing(output("dpkg-deb -c '" + deb_ + "'"));
    for (std::string line; std::getline(listing, line);) {
        std::istringstream f(line);
        std::string mode, owner, size, day, time, path;
        f >> mode >> owner >> size >> day >> time >> path;
        if (mode.front() == '-')
            files[path] = mode + " " + owner;
        else
            EXPECT_EQ(mode + " " + owner, "drwxr-xr-x root/root") << path;
    }
    EXPECT_EQ(files, expected);
    // Every document the manual page names is in the package.
    const std::string page = readFile(std::string(CORVANE_SOURCE_DIR) + "/docs/corvane.1");
    const std::regex named(R"(([a-z-]+)\.md)");
    for (std::sregex_iterator m(page.begin(), page.end(), named), end; m != end; ++m)
        EXPECT_TRUE(files.count("./usr/share/doc/corvane/" + (*m)[1].str() + ".md.gz"))
            << (*m)[0] << " is named by the manual page";

    // It depends on the libraries the binary names and on pcscd, at the
    // versions their symbols need, not at the build machine's point release.
    const std::string depends = output("dpkg-deb -f '" + deb_ + "' Depends");
    for (const char* pkg :
         {"libc6 (>= ", "libpcsclite1 (>= ", "libsystemd0", "pcscd", "publicsuffix"})
        EXPECT_NE(depends.find(pkg), std::string::npos) << pkg << " in " << depends;
    EXPECT_EQ(depends.find("libsystemd0 (>= 252."), std::string::npos) << depends;
}

// The package as installed: its binary and its socket unit, under a socket
// activator standing in for the user's service manager.
TEST_F(Package, InstalledStartsOnDemand) {
    if (access(kActivate, X_OK) != 0)
        GTEST_SKIP() << "needs systemd-socket-activate (package systemd)";
    int status = -1;
    const std::string version = output("dpkg-deb -f '" + deb_ + "' Version");
    const std::string installed =
        output("dpkg-query -W -f='${Status} ${Version}\n' corvane 2>/dev/null");
    ASSERT_EQ(installed, "install ok installed " + version) << "install it first: dpkg -i " << deb_;

    const std::string usage = output("/usr/bin/corvane --help 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(usage.rfind("Usage of /usr/bin/corvane:\n  -allow-control string\n", 0), 0u) << usage;

    // The socket unit's addresses, on a port of the test's own.
    // The units as systemd reads them.
    const std::string verify = output(
        "d=$(mktemp -d); XDG_RUNTIME_DIR=$d systemd-analyze --user verify --man=no "
        "/usr/lib/systemd/user/corvane.socket /usr/lib/systemd/user/corvane.service 2>&1; rc=$?; "
        "rm -rf $d; exit $rc",
        &status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_EQ(verify, "");
    EXPECT_EQ(output("readelf -S /usr/bin/corvane").find(".symtab"), std::string::npos)
        << "not stripped";

    const std::string socketUnit = readFile("/usr/lib/systemd/user/corvane.socket");
    const std::string port = std::to_string(freePort());
    std::vector<std::string> listen;
    std::istringstream lines(socketUnit);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex("ListenStream=(.*):5200")))
            listen.push_back(m[1].str() + ":" + port);
    }
    ASSERT_EQ(listen, (std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port}));
    EXPECT_NE(readFile("/usr/lib/systemd/user/corvane.service")
                  .find("\nExecStart=/usr/bin/corvane -ephemeral\n"),
              std::string::npos);

    auto mgr = activated(listen, {"-mock", "-ephemeral"}, "/usr/bin/corvane");
    ASSERT_TRUE(waitListening(std::stoi(port)));
    EXPECT_EQ(mgr->err().find("Corvane starting"), std::string::npos);
    EXPECT_EQ(httpRequest(std::stoi(port), "GET", "/health").body, "{\"status\":\"ok\"}\n");
    ASSERT_TRUE(
        mgr->waitFor("Corvane starting on 127.0.0.1:" + port + ", [::1]:" + port + " (mode: mock"));
    auto ws = WsClient::connect(std::stoi(port));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->result("ListReaders", "[]").substr(0, 2), "[{");
    ws.reset();
    EXPECT_EQ(mgr->waitExit(bound(3s)), 0);
    EXPECT_TRUE(mgr->waitFor("All clients disconnected, exiting (ephemeral mode)"));
}

}  // namespace
}  // namespace corvane::test
