#pragma once
// One sweep per I/O thread (a service of its io_context, gone with it): it
// keeps the pings and deadlines of that thread's sessions, so that they cost
// no timer each and an idle connection stays small. Its one timer is armed
// for the earliest deadline of any session, rounded up to the sweep's grain
// so that deadlines close together are kept in one pass; a thread whose
// sessions have nothing due sleeps. Everything here runs on that thread and
// needs no lock.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/limits.h"

namespace corvane::connection {

struct DeviceConnection;

class Sweep : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    using key_type = Sweep;
    static inline boost::asio::execution_context::id id;

    explicit Sweep(boost::asio::execution_context& ctx);
    void shutdown() override { head_ = nullptr; }

    // The sweep of the thread that runs ex; its grain is fine enough for the
    // shortest of the limits it is first asked with.
    static Sweep& of(const boost::asio::any_io_executor& ex, const Limits& limits);

    void add(DeviceConnection* d);
    void remove(DeviceConnection* d);
    // A session's next deadline came earlier (it is new, it began a message
    // or its close, it reads again): the timer is armed for it if it is
    // armed for later.
    void soon(Clock::time_point at);

private:
    void arm(Clock::time_point at);
    void pass();

    boost::asio::steady_timer timer_;
    Clock::duration grain_ = std::chrono::milliseconds(250);
    Clock::time_point armedFor_ = Clock::time_point::max();
    DeviceConnection* head_ = nullptr;
};

// A session's place in its thread's sweep.
struct SweepLink {
    DeviceConnection* prev = nullptr;
    DeviceConnection* next = nullptr;
};

}  // namespace corvane::connection
