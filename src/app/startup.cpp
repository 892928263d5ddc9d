#include "app/startup.h"

#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "app/options.h"
#include "app/service.h"
#include "common/background.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "common/settings.h"
#include "consent/store.h"
#include "http/admission.h"
#include "http/server.h"
#include "pcsc/pcsc.h"
#include "platform/listeners.h"
#include "platform/output.h"
#include "platform/processors.h"
#include "platform/resources.h"
#include "platform/stop_requests.h"
#include "readers/card_script.h"
#include "readers/sim_pcsc.h"

namespace corvane::app {

namespace asio = boost::asio;
using asio::ip::tcp;

int64_t FindAvailablePort(int64_t startPort, const std::string& host, http::Server& server,
                          std::string& err) {
    for (int64_t port = startPort; port <= startPort + 99; ++port) {
        std::string ignored;
        if (server.listen(host, std::to_string(port), ignored)) return port;
    }
    err = "no available ports found";
    return 0;
}

namespace {

// The cap on open connections: what the open-file limit leaves after the
// PC/SC contexts (a socket each, and one more while a wait is cancelled), the
// event descriptors of the I/O threads (epoll, wake-up, timer) and a margin
// for logs and listeners.
std::size_t connectionCap(const Limits& limits, unsigned ioThreads) {
    const std::optional<std::size_t> files = platform::openFileLimit();
    if (!files) return 1024;
    const std::size_t reserve =
        2 * static_cast<std::size_t>(limits.pcscContexts) + 3 * ioThreads + 64;
    const std::size_t fromFiles = *files > reserve + 16 ? *files - reserve : 16;
    return std::min<std::size_t>(fromFiles, 16384);
}

Settings settingsOf(const Options& opts) {
    Settings s;
    s.mode = !opts.mockCards.empty() ? Mode::CardScript : opts.mock ? Mode::Mock : Mode::Pcsc;
    s.token = opts.token;
    s.allowedOrigins = http::parseOriginList(opts.allowedOrigins);
    s.originStore = consent::defaultStorePath();
    s.allowedControlCodes = opts.allowControl;
    s.ephemeral = opts.ephemeral;
    s.idleTimeoutNs = opts.idleTimeoutNs;
    s.readerIndex = opts.readerIndex;
    s.limits.pcscContexts = opts.pcscContexts;
    return s;
}

// Real mode: the readers there are at start, listed on a context of start-up's
// own (each connection makes its own later).
void listReadersAtStart() {
    pcsc::Context startupContext;
    pcsc::Status st = pcsc::Context::establish(startupContext);
    if (!st.ok()) {
        if (st.code != SCARD_E_NO_SERVICE)
            fatalf("Failed to establish PC/SC context: {}", st.text());
        // The usual first meeting with real mode: say how to get pcscd going.
        logf("Failed to establish PC/SC context: {}", st.text());
        fatalLine(
            "pcscd is not running: sudo apt install pcscd (its socket unit starts it on demand), "
            "or "
            "sudo systemctl start pcscd.socket; or run with -mock");
    }
    logLine("PC/SC context established successfully");
    std::vector<std::string> names;
    st = startupContext.listReaders(names);
    // pcsc-lite reports a machine without readers as an error: that is the
    // empty list, and readers plugged in later are used then.
    if (st.code == pcsc::kNoReaders)
        names.clear();
    else if (!st.ok())
        fatalf("Failed to list PC/SC readers: {}", st.text());
    if (names.empty()) {
        logLine(
            "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: No PC/SC readers found. Device will wait for "
            "readers to be attached.");
        return;
    }
    logf("\xE2\x9C\x93 Available PC/SC readers ({} found):", names.size());
    // A reader's name is the driver's: it may hold anything.
    for (std::size_t i = 0; i < names.size(); ++i) logf("  [{}] {}", i, logfmt::text(names[i]));
}

// Where the service listens, for the start-up line; the listeners are bound
// here unless the port is explicit (then serving binds it, after the line).
struct Listening {
    std::string address;
    bool bound = false;
};

Listening chooseListeners(Service& service, const Options& opts) {
    // Listening sockets passed by a service manager (socket activation) are
    // served as they are: no port is chosen, nothing is bound.
    const platform::Passed passed = platform::passedListeners();
    std::string err;
    if (!passed.error.empty()) fatalf("Server error: {}", passed.error);
    if (!passed.listeners.empty()) {
        std::vector<std::string> addresses;
        if (!service.adopt(passed.listeners, addresses, err)) fatalf("Server error: {}", err);
        Listening l{"", true};
        for (const auto& a : addresses) l.address += (l.address.empty() ? "" : ", ") + a;
        return l;
    }
    std::string port = opts.port;
    if (port.empty() || port == "auto") {
        const int64_t p = FindAvailablePort(5200, opts.host, service.server(), err);
        if (p == 0) fatalf("Failed to find available port: {}", err);
        port = std::to_string(p);
        logf("Auto-selected port: {}", port);
        return {opts.host + ":" + port, true};
    }
    if (port == "0") {
        if (!service.listen(opts.host, port, err)) fatalf("Server error: {}", err);
        port = std::to_string(service.port());
        logf("Auto-selected port: {}", port);
        return {opts.host + ":" + port, true};
    }
    return {opts.host + ":" + port, false};
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options opts;
    const std::string program = argc > 0 ? argv[0] : "corvane";
    ParseOutcome parsed = parseCommandLine(args, program, opts);
    if (parsed.kind != ParseOutcome::Kind::Run) {
        platform::writeStandardError(parsed.output);
        return parsed.kind == ParseOutcome::Kind::Help ? 0 : 2;
    }

    // A client or log reader that goes away must not end the service.
    platform::ignoreBrokenPipes();

    debugEnabled = opts.debug;
    Settings settings = settingsOf(opts);
    // A card script is read whole before anything is served: a fault in it
    // ends start-up, naming the file and the place.
    if (!opts.mockCards.empty()) {
        readers::script::Loaded script = readers::script::load(opts.mockCards);
        if (!script.script) {
            platform::writeStandardError("Card script refused: " + script.error + "\n");
            return 2;
        }
        readers::sim::install(std::move(script.script));
    }
    if (debugEnabled) logLine("\xF0\x9F\x90\x9B DEBUG MODE ENABLED");
    if (!settings.mock()) listReadersAtStart();
    // Every client is a descriptor: allow as many as the system lets us.
    platform::raiseOpenFileLimit();

    // A few I/O threads serve a workstation's clients; in real mode each
    // connection with a reader has a thread of its own besides. They go
    // where the system puts them unless asked to keep to a processor each.
    // By default their number follows the connections, up to one for each
    // processor the service may use; -io-threads fixes it.
    const std::vector<int> processors = platform::allowedProcessors();
    const IoThreads threads = opts.ioThreads ? IoThreads::fixed(opts.ioThreads)
                                             : IoThreads::followingLoad(processors.size());
    settings.limits.maxConnections = connectionCap(settings.limits, threads.most);
    startBackground();
    Service service(std::move(settings), threads,
                    opts.pinThreads ? processors : std::vector<int>{});

    const Listening listening = chooseListeners(service, opts);
    const Settings& s = service.settings();
    logf("Corvane starting on {} (mode: {}, reader-index: {}, auth: {}, ephemeral: {})",
         listening.address, s.mock() ? "mock" : "PC/SC (real)", s.readerIndex,
         logfmt::boolean(!s.token.empty()), logfmt::boolean(s.ephemeral));

    std::string err;
    if (!listening.bound && !service.listen(opts.host, opts.port, err))
        fatalf("Server error: {}", err);
    service.stopOnSignals();
    service.run();
    fatalLine("Server error: the listener stopped");
}

}  // namespace corvane::app
