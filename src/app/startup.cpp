#include "app/startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <systemd/sd-daemon.h>

#include "app/options.h"
#include "app/service.h"
#include "common/background.h"
#include "common/connection_slots.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "common/processors.h"
#include "connection/admission.h"
#include "connection/hub.h"
#include "http/server.h"
#include "pcsc/pcsc.h"
#include "readers/backend.h"

namespace corvane::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using connection::hub;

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
// event descriptors of the I/O threads and a margin for logs and listeners.
std::size_t connectionCap(unsigned ioThreads) {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
    const std::size_t reserve =
        2 * static_cast<std::size_t>(limits().pcscContexts) + 2 * ioThreads + 64;
    const std::size_t fromFiles = files.rlim_cur > reserve + 16 ? files.rlim_cur - reserve : 16;
    return std::min<std::size_t>(fromFiles, 16384);
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options opts;
    const std::string program = argc > 0 ? argv[0] : "corvane";
    ParseOutcome parsed = parseCommandLine(args, program, opts);
    if (parsed.kind != ParseOutcome::Kind::Run) {
        ::write(STDERR_FILENO, parsed.output.data(), parsed.output.size());
        return parsed.kind == ParseOutcome::Kind::Help ? 0 : 2;
    }

    // A client or log reader that goes away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    debugEnabled = opts.debug;
    hub.mockMode = opts.mock;
    hub.authToken = opts.token;
    hub.ephemeral = opts.ephemeral;
    hub.idleTimeoutNs = opts.idleTimeoutNs;
    hub.readerIndex = opts.readerIndex;
    hub.allowedOrigins = connection::parseOriginList(opts.allowedOrigins);

    if (debugEnabled) logLine("\xF0\x9F\x90\x9B DEBUG MODE ENABLED");

    readers::chooseBackend(hub.mockMode);
    if (!hub.mockMode) {
        // Only for the listing: each connection makes its own context later.
        pcsc::Context startupContext;
        pcsc::Status st = pcsc::Context::establish(startupContext);
        if (!st.ok()) fatalf("Failed to establish PC/SC context: {}", st.text());
        logLine("PC/SC context established successfully");
        std::vector<std::string> names;
        st = startupContext.listReaders(names);
        // pcsc-lite reports a machine without readers as an error: that is
        // the empty list, and readers plugged in later are used then.
        if (st.code == pcsc::kNoReaders)
            names.clear();
        else if (!st.ok())
            fatalf("Failed to list PC/SC readers: {}", st.text());
        if (!names.empty()) {
            logf("\xE2\x9C\x93 Available PC/SC readers ({} found):", names.size());
            for (std::size_t i = 0; i < names.size(); ++i) logf("  [{}] {}", i, names[i]);
        } else {
            logLine(
                "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: No PC/SC readers found. Device will wait for "
                "readers to be attached.");
        }
    }

    // Every client is a descriptor: allow as many as the system lets us.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // One I/O thread for each processor the service may run on.
    const auto processors = allowedProcessors();
    unsigned threads = processors.empty() ? std::max(1u, std::thread::hardware_concurrency())
                                          : static_cast<unsigned>(processors.size());
    if (limits().maxConnections == 0) limits().maxConnections = connectionCap(threads);
    ConnectionSlot::setCap(limits().maxConnections);
    startBackground();
    Service service(threads, readers::backend().usesWorkers ? processors : std::vector<int>{});

    // Listening sockets passed by a service manager (socket activation) are
    // served as they are: no port is chosen, nothing is bound.
    std::vector<int> passed;
    for (int i = 0, n = sd_listen_fds(1); i < n; ++i) passed.push_back(SD_LISTEN_FDS_START + i);
    std::string port = opts.port;
    bool bound = false;
    std::string listenAddress;
    if (!passed.empty()) {
        std::vector<std::string> addresses;
        std::string err;
        if (!service.adopt(passed, addresses, err)) fatalf("Server error: {}", err);
        bound = true;
        for (const auto& a : addresses) listenAddress += (listenAddress.empty() ? "" : ", ") + a;
    } else if (port.empty() || port == "auto") {
        std::string err;
        int64_t p = FindAvailablePort(5200, opts.host, service.server(), err);
        if (p == 0) fatalf("Failed to find available port: {}", err);
        port = std::to_string(p);
        bound = true;
        logf("Auto-selected port: {}", port);
    } else if (port == "0") {
        std::string err;
        if (!service.listen(opts.host, port, err)) fatalf("Server error: {}", err);
        port = std::to_string(service.port());
        bound = true;
        logf("Auto-selected port: {}", port);
    }

    if (listenAddress.empty()) listenAddress = opts.host + ":" + port;
    logf("Corvane starting on {} (mode: {}, reader-index: {}, auth: {}, ephemeral: {})",
         listenAddress, hub.mockMode ? "mock" : "PC/SC (real)", hub.readerIndex,
         logfmt::boolean(!hub.authToken.empty()), logfmt::boolean(hub.ephemeral));

    std::string err;
    if (!bound && !service.listen(opts.host, port, err)) fatalf("Server error: {}", err);
    hub.startIdleClock(service.server().contexts[0]->get_executor());
    service.stopOnSignals();
    service.run();
    fatalLine("Server error: the listener stopped");
}

}  // namespace corvane::app
