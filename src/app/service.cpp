#include "app/service.h"

#include <algorithm>
#include <system_error>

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

IoThreads IoThreads::fixed(unsigned n) {
    IoThreads t;
    t.base = t.most = std::max(1u, n);
    return t;
}

IoThreads IoThreads::followingLoad(std::size_t processors) {
    IoThreads t;
    t.most =
        std::max<unsigned>(t.base, static_cast<unsigned>(std::min<std::size_t>(processors, 256)));
    return t;
}

Service::Service(Settings settings, IoThreads threads, std::vector<int> processors)
    : settings_(std::move(settings)),
      threads_([&] {
          IoThreads t = threads;
          t.base = std::max(1u, t.base);
          t.most = std::max(t.base, t.most);
          t.perThread = std::max(1u, t.perThread);
          return t;
      }()),
      loops_(threads_.most),
      processors_(std::move(processors)) {
    const Limits& l = settings_.limits;
    memoryBudget().setLimit(l.memoryBudget);
    ConnectionSlot::setCap(l.maxConnections ? l.maxConnections : 1024);
    pcsc::setContextBudget(l.pcscContexts);
    readers::prepareBackend(settings_);
    server_.settings = &settings_;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        loops_[i].ioc = std::make_unique<asio::io_context>(1);
        server_.contexts.push_back(loops_[i].ioc.get());
        if (i >= threads_.base) continue;
        guards_.push_back(asio::make_work_guard(*loops_[i].ioc));
        // The loop's descriptors (epoll, its wake-up and timer) come with the
        // first timer: make them now, so that they count among what the
        // service holds from the start rather than appear with a client.
        // Those of the loops that follow the connections are made as it
        // starts to serve (warmLoops), so that its first answer waits for
        // none of them.
        asio::steady_timer warm(*loops_[i].ioc);
    }
    if (threads_.most > threads_.base) {
        server_.loops.choose = [this] { return chooseLoop(); };
        server_.loops.enter = [this](std::size_t i) { return enterLoop(i); };
    }
    // A card script's insertions and removals are due from now on.
    readers::sim::startSchedule(loops_.front().ioc->get_executor());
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
    if (warm_.joinable()) warm_.join();
    for (auto& l : loops_)
        if (l.thread.joinable()) l.thread.join();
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
        idleTimer_ = std::make_shared<asio::steady_timer>(*loops_[0].ioc);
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

// The loops in turn, as many as the connections served on loops ask for
// (the one to come among them); a real-mode connection's own thread serves
// it instead.
std::size_t Service::chooseLoop() {
    const std::size_t open = ConnectionSlot::open();
    const std::size_t own = std::min(open, connection::OwnThread::running());
    const std::size_t served = open - own + 1;
    const std::size_t want = std::clamp<std::size_t>(
        (served + threads_.perThread - 1) / threads_.perThread, threads_.base, threads_.most);
    // The next one after the last chosen, so that a loop the growing count
    // has just added is the next one chosen.
    std::lock_guard lock(loopsMu_);
    nextLoop_ = (nextLoop_ + 1) % want;
    return nextLoop_;
}

// A connection accepted on loop i: the loop runs, or runs again, and cannot
// run out of work before the connection's start, queued there, has run.
std::shared_ptr<void> Service::enterLoop(std::size_t i) {
    if (i < threads_.base) return nullptr;  // never without work
    std::lock_guard lock(loopsMu_);
    Loop& l = loops_[i];
    auto held = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        asio::make_work_guard(*l.ioc));
    l.wanted = true;
    if (l.state == Loop::State::Lingering) loopsCv_.notify_all();
    if (l.state == Loop::State::Stopped && !stopping_) startLoop(i);
    return held;
}

void Service::startLoop(std::size_t i) {
    Loop& l = loops_[i];
    if (l.thread.joinable()) l.thread.join();  // it has ended, or is about to
    l.ioc->restart();
    l.wanted = false;
    try {
        l.thread = std::thread([this, i] { loopThread(i); });
        l.state = Loop::State::Running;
    } catch (const std::system_error& e) {
        // Its connections wait for the next start; the first loops serve the rest.
        logf("Cannot start an I/O thread: {}", e.what());
    }
}

// A loop past the first ones: it runs while it has work, then waits a
// little for more before its thread ends.
void Service::loopThread(std::size_t i) {
    if (processors_.size() > 1) platform::keepThreadOn(processors_[i % processors_.size()]);
    Loop& l = loops_[i];
    for (;;) {
        runLoop(i);
        std::unique_lock lock(loopsMu_);
        if (!stopping_ && !l.wanted) {
            l.state = Loop::State::Lingering;
            loopsCv_.wait_for(lock, threads_.linger, [&] { return l.wanted || stopping_; });
        }
        if (stopping_ || !l.wanted) {
            l.state = Loop::State::Stopped;
            return;
        }
        l.wanted = false;
        l.state = Loop::State::Running;
        l.ioc->restart();
    }
}

// A handler that throws ends only what it was doing: the loop goes on.
void Service::runLoop(std::size_t i) {
    asio::io_context& ioc = *loops_[i].ioc;
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logf("An I/O handler failed: {}", e.what());
        }
    }
}

std::size_t Service::ioThreadsRunning() const {
    std::lock_guard lock(loopsMu_);
    std::size_t n = 0;
    for (const Loop& l : loops_) n += l.state != Loop::State::Stopped;
    return n;
}

void Service::warmLoops() {
    if (loops_.size() <= threads_.base) return;
    warm_ = std::thread([this] {
        for (std::size_t i = threads_.base; i < loops_.size(); ++i)
            asio::steady_timer warm(*loops_[i].ioc);
    });
}

void Service::start() {
    server_.start();
    warmLoops();
    std::lock_guard lock(loopsMu_);
    for (std::size_t i = 0; i < threads_.base; ++i) {
        loops_[i].state = Loop::State::Running;
        loops_[i].thread = std::thread([this, i] { baseThread(i); });
    }
}

void Service::run() {
    server_.start();
    warmLoops();
    {
        std::lock_guard lock(loopsMu_);
        for (std::size_t i = 0; i < threads_.base; ++i) {
            loops_[i].state = Loop::State::Running;
            if (i > 0) loops_[i].thread = std::thread([this, i] { baseThread(i); });
        }
    }
    baseThread(0);
}

void Service::baseThread(std::size_t i) {
    if (processors_.size() > 1) platform::keepThreadOn(processors_[i % processors_.size()]);
    runLoop(i);
    std::lock_guard lock(loopsMu_);
    loops_[i].state = Loop::State::Stopped;
}

bool Service::adopt(const std::vector<platform::PassedListener>& passed,
                    std::vector<std::string>& addresses, std::string& err) {
    return server_.adopt(passed, addresses, err);
}

void Service::stopOnSignals() {
    stops_ = std::make_unique<platform::StopRequests>(*loops_[0].ioc);
    stops_->next([this](const platform::StopRequest& r) { shutdown(r); });
}

void Service::shutdown(const platform::StopRequest& request) {
    logf("Shutting down ({})", request.name);
    // A second request does not wait.
    stops_->next([](const platform::StopRequest& again) { std::_Exit(again.exitStatus); });
    server_.stopAccepting();
    connection::hub.closeAll(1001);
    exitTimer_ = std::make_unique<asio::steady_timer>(*loops_[0].ioc);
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
    {
        std::lock_guard lock(loopsMu_);
        stopping_ = true;
        loopsCv_.notify_all();
    }
    guards_.clear();
    for (auto& l : loops_) l.ioc->stop();
}

}  // namespace corvane::app
