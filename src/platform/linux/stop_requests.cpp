#include "platform/stop_requests.h"

#include <signal.h>
#include <string.h>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

namespace corvane::platform {

struct StopRequests::Listener {
    explicit Listener(boost::asio::io_context& ioc) : signals(ioc, SIGTERM, SIGINT, SIGHUP) {}
    boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& ioc) : l_(std::make_unique<Listener>(ioc)) {}

StopRequests::~StopRequests() = default;

void StopRequests::next(std::function<void(const StopRequest&)> done) {
    l_->signals.async_wait([done = std::move(done)](boost::system::error_code ec, int sig) {
        if (ec) return;
        const char* abbrev = sigabbrev_np(sig);
        done(StopRequest{abbrev ? fmt::format("SIG{}", abbrev) : std::to_string(sig), 128 + sig});
    });
}

void ignoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace corvane::platform
