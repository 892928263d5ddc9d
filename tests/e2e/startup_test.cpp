// Start-up of the real binary: command line, modes, port choice, log lines.
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "environment.h"
#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Holds a port on 127.0.0.1 for the length of a test.
struct PortHolder {
    // Declared before the acceptors that refer to it, so it is destroyed after them.
    asio::io_context ctx;
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    // These asio calls take no error_code and so throw on failure. A busy port reaches the caller
    // as an exception, which most tests here turn into a skip, and an acceptor is kept only once
    // it listens.
    void hold(int port) {
        auto a = std::make_unique<tcp::acceptor>(ctx);
        a->open(tcp::v4());
        // Lets a port be bound again while old connections on it are still in TIME_WAIT. On Linux,
        // a port with another listener is refused all the same.
        a->set_option(tcp::acceptor::reuse_address(true));
        a->bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        a->listen();
        held.push_back(std::move(a));
    }
};

TEST(Startup, ExitStatusesOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    // The heading names the program as it was started, so here it holds the full path of the
    // binary.
    const std::string usageHead = std::string("Usage of ") + CORVANE_BINARY + ":";
    const Case cases[] = {
        {{"-h"}, 0, usageHead},
        {{"--help"}, 0, usageHead},
        {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"-reader-index", "x"}, 2, "invalid value \"x\" for flag -reader-index: parse error"},
        {{"-mock", "-port"}, 2, "flag needs an argument: -port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        std::vector<std::string> argv{CORVANE_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto p = Process::start(argv);
        // Asking for help ends with 0, a command line that cannot be parsed with 2.
        ASSERT_EQ(p->waitExit(5s), c.status);
        std::string err = p->err();
        EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
        // The usage text goes to standard error in every case, after an error message too.
        EXPECT_NE(err.find("  -reader-index int\n"), std::string::npos);
    }
}

// The README's options are the usage text itself, as "corvane -h" prints it.
TEST(Startup, TheReadmeShowsTheUsageText) {
    std::ifstream f(CORVANE_SOURCE_DIR "/README.md");
    std::stringstream readme;
    readme << f.rdbuf();
    const std::string text = readme.str();
    // The match covers the opening fence and the command line, so the text compared starts at the
    // first line of output.
    const std::string head = "```\n$ corvane -h\n";
    const std::size_t begin = text.find(head);
    ASSERT_NE(begin, std::string::npos) << "README.md shows no \"$ corvane -h\"";
    const std::size_t end = text.find("```", begin + head.size());
    // Cuts from just after the head to just before the closing fence. The newline before the fence
    // stays in, as the program's own last newline must match it.
    const std::string shown = text.substr(begin + head.size(), end - begin - head.size());
    // "exec -a" sets argv[0] to "corvane", so the heading reads as in the README and not as a
    // build path. It is a bash feature, hence bash by name, and the single quotes keep a path with
    // spaces in one piece.
    auto p = Process::start(
        {"/bin/bash", "-c", std::string("exec -a corvane '") + CORVANE_BINARY + "' -h"});
    ASSERT_EQ(p->waitExit(5s), 0);
    EXPECT_EQ(shown, p->err());
}

TEST(Startup, MockModeMakesNoPcscCall) {
    int port = freePort();
    // A socket where no PC/SC service listens: any call would fail the start.
    auto p = startService(
        {"-mock", "-port", std::to_string(port), "-token", "hunter2", "-idle-timeout", "10s"},
        {{"PCSCLITE_CSOCK_NAME", "/tmp/corvane-no-such-socket"}});
    ASSERT_TRUE(waitListening(port));
    // The start line has to be the very first one: no banner and no PC/SC line may come before it.
    EXPECT_EQ(logLines(p->err()).front(),
              "Corvane starting on localhost:" + std::to_string(port) +
                  " (mode: mock, reader-index: -1, auth: true, ephemeral: false)");
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
    // The log may say that a token is set, as "auth: true", but must not contain its text.
    EXPECT_EQ(p->err().find("hunter2"), std::string::npos);
    EXPECT_EQ(p->err().find("PC/SC context"), std::string::npos);
}

TEST(Startup, DebugBannerComesFirst) {
    int port = freePort();
    auto p =
        startService({"-debug", "-port", std::to_string(port), "-reader-index", "1", "-ephemeral"},
                     {{"PCSCLITE_CSOCK_NAME", "/tmp/corvane-no-such-socket"}});
    ASSERT_EQ(p->waitExit(5s), 1);
    auto lines = logLines(p->err());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "\xF0\x9F\x90\x9B DEBUG MODE ENABLED");
    EXPECT_EQ(lines[1], "Failed to establish PC/SC context: Service not available. (0x8010001D)");
    // The next line says how to start pcscd.
    EXPECT_EQ(lines[2],
              "pcscd is not running: sudo apt install pcscd (its socket unit starts it on demand), "
              "or sudo systemctl start pcscd.socket; or run with -mock");
}

TEST(Startup, RealModeListsTheReaders) {
    REQUIRE_PCSCD();
    int port = freePort();
    auto p = startService({"-port", std::to_string(port)});
    // The start line is the last one expected, so once it is there the lines before it can be
    // compared as a whole.
    ASSERT_TRUE(p->waitFor("Corvane starting on"));
    auto lines = logLines(p->err());
    const std::vector<std::string> want = {
        "PC/SC context established successfully",
        "\xE2\x9C\x93 Available PC/SC readers (2 found):",
        std::string("  [0] ") + kReader0,
        std::string("  [1] ") + kReader1,
        "Corvane starting on localhost:" + std::to_string(port) +
            " (mode: PC/SC (real), reader-index: -1, auth: false, ephemeral: false)",
    };
    EXPECT_EQ(lines, want);
}

// A workstation without a reader yet: the PC/SC service reports that as an
// error, which is the empty list here. The service runs, and uses a reader
// once the PC/SC service has one.
TEST(Startup, RealModeWithNoReadersWaitsForThem) {
    REQUIRE_PCSCD();
    ASSERT_TRUE(Pcscd::startWithoutReaders());
    int port = freePort();
    auto p = startService({"-port", std::to_string(port)});
    ASSERT_TRUE(waitListening(port)) << p->err();
    EXPECT_EQ(logLines(p->err()),
              (std::vector<std::string>{
                  "PC/SC context established successfully",
                  "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: No PC/SC readers found. Device will wait for "
                  "readers to be attached.",
                  "Corvane starting on localhost:" + std::to_string(port) +
                      " (mode: PC/SC (real), reader-index: -1, auth: false, ephemeral: false)"}));
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
    auto c = WsClient::connect(port);
    ASSERT_TRUE(c);
    // Without a reader the attach answers false, but the connection stays open and is used again
    // below.
    EXPECT_EQ(c->result("ConnectToReader", R"(["r"])"), "false");
    EXPECT_TRUE(p->waitFor(
        "[device_0] Failed to list readers: Cannot find a smart card reader. (0x8010002E)\n"));
    // A reader appears (here the PC/SC service comes back with one).
    ASSERT_TRUE(Pcscd::start());
    VirtualCard card(Pcscd::cardPort(0));
    ASSERT_TRUE(card.insert());
    // The same client and the same service process as before the reader came: neither has to be
    // started again.
    EXPECT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
    EXPECT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
    EXPECT_EQ(c->result("SendRawCmd", R"(["r",0,[0,164,4,0]])"), "\"kAA=\"");
}

// Services started together on the automatic port each keep the port they
// probed: six services, six ports, no failed bind.
TEST(Startup, ServicesStartedTogetherGetPortsOfTheirOwn) {
    try {
        // Only a probe: check goes out of scope with the try block, which frees the six ports
        // before any service starts.
        PortHolder check;
        for (int port = 5200; port <= 5205; ++port) check.hold(port);
    } catch (const std::exception&) {
        GTEST_SKIP() << "a port from 5200 to 5205 is taken by another program";
    }
    std::vector<std::unique_ptr<Process>> services;
    // All six are started before any is waited for, so that their searches for a port can overlap.
    // No -port is given: the automatic choice is the default.
    for (int i = 0; i < 6; ++i) services.push_back(Process::start({CORVANE_BINARY, "-mock"}));
    std::set<int> ports;
    for (auto& s : services) {
        ASSERT_TRUE(s->waitFor("Corvane starting on")) << s->err();
        const auto lines = logLines(s->err());
        ASSERT_GE(lines.size(), 2u) << s->err();
        ASSERT_EQ(lines[0].rfind("Auto-selected port: ", 0), 0u) << s->err();
        // The prefix is 20 characters long, so "Auto-selected port: 5203" leaves "5203" to be
        // read.
        const int port = std::stoi(lines[0].substr(20));
        // The space after the number makes the whole port match: 5200 would otherwise also fit a
        // line with 52001.
        EXPECT_EQ(lines[1].rfind("Corvane starting on localhost:" + std::to_string(port) + " ", 0),
                  0u);
        ports.insert(port);
        // A wait of 0 ms only polls. No exit status yet means that the service outlived its start
        // lines.
        EXPECT_FALSE(s->waitExit(0ms)) << s->err();
        EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
    }
    // The set drops duplicates, so two services that logged the same port would leave fewer than
    // six.
    EXPECT_EQ(ports.size(), 6u);
}

// "-port 0" lets the system choose; the port it chose is logged.
TEST(Startup, PortZeroLogsThePortBound) {
    auto p = startService({"-mock", "-port", "0"});
    ASSERT_TRUE(p->waitFor("Corvane starting on"));
    const auto lines = logLines(p->err());
    ASSERT_GE(lines.size(), 2u);
    ASSERT_EQ(lines[0].rfind("Auto-selected port: ", 0), 0u) << lines[0];
    const int port = std::stoi(lines[0].substr(20));
    // No range to check, as the system picks the port. The log must show the real number and not
    // the 0 that was asked for, and the request below proves that it is served.
    EXPECT_GT(port, 0);
    EXPECT_EQ(lines[1], "Corvane starting on localhost:" + std::to_string(port) +
                            " (mode: mock, reader-index: -1, auth: false, ephemeral: false)");
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
}

TEST(Startup, AutomaticPortSkipsBusyPorts) {
    PortHolder busy;
    try {
        busy.hold(5200);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 5200 is taken by another program";
    }
    auto p = startService({"-mock"});
    ASSERT_TRUE(p->waitFor("Corvane starting on"));
    auto lines = logLines(p->err());
    ASSERT_GE(lines.size(), 2u);
    ASSERT_EQ(lines[0].rfind("Auto-selected port: ", 0), 0u);
    const int chosen = std::stoi(lines[0].substr(20));
    // Port 5200 is held by this test, so the choice must lie above it. It need not be 5201, which
    // another program may have.
    EXPECT_GT(chosen, 5200);
    EXPECT_LE(chosen, 5299);
    EXPECT_EQ(lines[1], "Corvane starting on localhost:" + std::to_string(chosen) +
                            " (mode: mock, reader-index: -1, auth: false, ephemeral: false)");
    ASSERT_TRUE(waitListening(chosen));
    EXPECT_EQ(httpRequest(chosen, "GET", "/health").body, "{\"status\":\"ok\"}\n");
}

TEST(Startup, NoFreePortIsFatal) {
    PortHolder busy;
    try {
        // Takes the whole automatic range, 100 ports. If one is busy, the ports already held are
        // released when the skip leaves the test.
        for (int port = 5200; port <= 5299; ++port) busy.hold(port);
    } catch (const std::exception&) {
        GTEST_SKIP() << "a port from 5200 to 5299 is taken by another program";
    }
    // The word "auto" asks for the same search as leaving -port out.
    auto p = startService({"-mock", "-port", "auto"});
    ASSERT_EQ(p->waitExit(5s), 1);
    EXPECT_EQ(logLines(p->err()),
              std::vector<std::string>{"Failed to find available port: no available ports found"});
}

TEST(Startup, PortTextIsUsedAsGiven) {
    struct Case {
        std::vector<std::string> args;
        std::string startLine;
        std::string failure;
    };
    // Lives to the end of the test, so the port is still taken when the second case starts its
    // service.
    PortHolder busy;
    const int taken = freePort();
    busy.hold(taken);
    // Only lower-case "auto" starts a search: "AUTO" is taken for a port name and fails. A number
    // that is busy is not replaced by a free one either.
    const Case cases[] = {
        {{"-mock", "-port", "AUTO"},
         "Corvane starting on localhost:AUTO (mode: mock, reader-index: -1, auth: false, "
         "ephemeral: false)",
         "Server error: unknown port name AUTO"},
        {{"-mock", "-port", std::to_string(taken)},
         "Corvane starting on localhost:" + std::to_string(taken) +
             " (mode: mock, reader-index: -1, auth: false, ephemeral: false)",
         "Server error: cannot listen on 127.0.0.1:" + std::to_string(taken) +
             ": Address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startLine);
        auto p = startService(c.args);
        ASSERT_EQ(p->waitExit(5s), 1);
        // The start line is written before the listen is tried, so a failed start shows both
        // lines, in this order and with nothing between them.
        EXPECT_EQ(logLines(p->err()), (std::vector<std::string>{c.startLine, c.failure}));
    }
}

TEST(Startup, HostOption) {
    int port = freePort();
    // "-host=" gives the option an empty value, and the start line then shows nothing before the
    // colon.
    auto all = startService({"-mock", "-host=", "-port", std::to_string(port)});
    ASSERT_TRUE(all->waitFor("Corvane starting on :" + std::to_string(port) + " (mode: mock"));
    // Lets go of the first service before a port is chosen for the second.
    all.reset();
    port = freePort();
    auto one = startService({"-mock", "-host", "127.0.0.1", "-port", std::to_string(port)});
    // The host is logged as it was given, so an address does not turn into "localhost".
    ASSERT_TRUE(one->waitFor("Corvane starting on 127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(waitListening(port));
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace corvane::test
