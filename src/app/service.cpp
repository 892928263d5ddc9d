#include "app/service.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/connection_slots.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "common/memory_budget.h"
#include "connection/hangup_watch.h"
#include "connection/hub.h"
#include "connection/own_thread.h"
#include "http/admission.h"
#include "pcsc/worker.h"
#include "platform/processors.h"
#include "readers/backend.h"
#include "readers/sim_pcsc.h"

namespace corvane::app {

namespace asio = boost::asio;

Service::Service(Settings settings, unsigned ioThreads, std::vector<int> processors)
    : settings_(std::move(settings)), processors_(std::move(processors)) {
    const Limits& l = settings_.limits;
    memoryBudget().setLimit(l.memoryBudget);
    ConnectionSlot::setCap(l.maxConnections ? l.maxConnections : 1024);
    pcsc::setContextBudget(l.pcscContexts);
    readers::prepareBackend(settings_);
    server_.settings = &settings_;
    for (unsigned i = 0; i < std::max(1u, ioThreads); ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        server_.contexts.push_back(contexts_.back().get());
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
        // The loop's descriptors (epoll, its wake-up and timer) come with the
        // first timer: make them now, so that they count among what the
        // service holds from the start rather than appear with a client.
        asio::steady_timer warm(*contexts_.back());
    }
    // A card script's insertions and removals are due from now on.
    readers::sim::startSchedule(contexts_.front()->get_executor());
    watchClients();
    startGate();
}

void Service::startGate() {
    if (settings_.originStore.empty()) return;
    const Limits& l = settings_.limits;
    consent::Gate::Config c;
    c.storePath = settings_.originStore;
    c.busAddress = settings_.sessionBus;
    c.answerWithin = l.consentAnswer;
    c.hold = l.consentHold;
    c.questionsAtOnce = l.consentQuestions;
    c.waitersPerOrigin = l.consentWaiters;
    c.onRevoked = [this](const std::string& origin) {
        // Loopback pages and the command line's origins are not the store's
        // to take back.
        if (http::originAllowed(origin, settings_)) {
            logf("Origin {}: revoked in the origin store, and still admitted by the command line",
                 logfmt::quote(origin));
            return;
        }
        const std::size_t closed =
            connection::hub.closeGroup("o:" + origin, 1008, "revoked in the origin store");
        logf("Origin {}: revoked in the origin store: {} connection{} closed",
             logfmt::quote(origin), closed, closed == 1 ? "" : "s");
    };
    gate_ = std::make_unique<consent::Gate>(std::move(c));
    server_.gate = gate_.get();
}

Service::~Service() {
    stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    server_.gate = nullptr;
    gate_.reset();
    // The connections go with their io_contexts, which must outlive them.
    connection::hub.onFirst = nullptr;
    connection::hub.onLast = nullptr;
    connection::hub.clear();
    connection::OwnThread::stopAll();
    connection::HangupWatch::stop();
}

void Service::watchClients() {
    auto& hub = connection::hub;
    // Started before the first client, so that what the service holds with
    // no client is what it holds between clients.
    connection::HangupWatch::start();
    if (!settings_.ephemeral) return;
    if (settings_.idleTimeoutNs > 0)
        idleTimer_ = std::make_shared<asio::steady_timer>(*contexts_[0]);
    hub.onFirst = [this] { idleClock(false); };
    hub.onLast = [] {
        logLine("All clients disconnected, exiting (ephemeral mode)");
        std::_Exit(0);
    };
    idleClock(true);
}

// Runs or stops the idle clock, on the timer's own thread.
void Service::idleClock(bool run) {
    if (!idleTimer_) return;
    asio::post(idleTimer_->get_executor(),
               [this, timer = idleTimer_, run, ns = settings_.idleTimeoutNs] {
                   if (!run) {
                       timer->cancel();
                       return;
                   }
                   timer->expires_after(std::chrono::nanoseconds(ns));
                   timer->async_wait([this](boost::system::error_code ec) {
                       // A client may have come just now, its word still on the way.
                       if (ec || connection::hub.count() > 0) return;
                       // A page that waits for the user's answer is a client to come:
                       // the clock starts again.
                       if (gate_ && gate_->questionsOpen() > 0) {
                           idleClock(true);
                           return;
                       }
                       logLine("Idle timeout reached, exiting");
                       std::_Exit(0);
                   });
               });
}

bool Service::listen(const std::string& host, const std::string& port, std::string& err) {
    return server_.listen(host, port, err);
}

unsigned short Service::port() const {
    return server_.port();
}

// A handler that throws ends only what it was doing: the loop goes on.
void Service::runThread(std::size_t i) {
    if (processors_.size() > 1) platform::keepThreadOn(processors_[i % processors_.size()]);
    asio::io_context& ioc = *contexts_[i];
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logf("An I/O handler failed: {}", e.what());
        }
    }
}

void Service::start() {
    server_.start();
    for (std::size_t i = 0; i < contexts_.size(); ++i)
        threads_.emplace_back([this, i] { runThread(i); });
}

void Service::run() {
    server_.start();
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads_.emplace_back([this, i] { runThread(i); });
    runThread(0);
}

bool Service::adopt(const std::vector<platform::PassedListener>& passed,
                    std::vector<std::string>& addresses, std::string& err) {
    return server_.adopt(passed, addresses, err);
}

void Service::stopOnSignals() {
    stops_ = std::make_unique<platform::StopRequests>(*contexts_[0]);
    stops_->next([this](const platform::StopRequest& r) { shutdown(r); });
}

void Service::shutdown(const platform::StopRequest& request) {
    logf("Shutting down ({})", request.name);
    // A second request does not wait.
    stops_->next([](const platform::StopRequest& again) { std::_Exit(again.exitStatus); });
    server_.stopAccepting();
    connection::hub.closeAll(1001);
    exitTimer_ = std::make_unique<asio::steady_timer>(*contexts_[0]);
    exitWhenDone(std::chrono::steady_clock::now() + std::chrono::seconds(1) -
                 std::chrono::milliseconds(50));
}

// Checks now and then (only while stopping) whether every connection has
// ended and every PC/SC context is released.
void Service::exitWhenDone(std::chrono::steady_clock::time_point until) {
    // A connection whose own thread is in a card call cannot write its close
    // frame before the call returns, which may be after the exit: it is
    // written for it, from here.
    connection::hub.closeBusy(1001);
    const bool done = connection::hub.count() == 0 && pcsc::contextsInUse() == 0;
    if (done || std::chrono::steady_clock::now() >= until) std::_Exit(0);
    exitTimer_->expires_after(std::chrono::milliseconds(10));
    exitTimer_->async_wait([this, until](boost::system::error_code) { exitWhenDone(until); });
}

void Service::stop() {
    guards_.clear();
    for (auto& c : contexts_) c->stop();
}

}  // namespace corvane::app
