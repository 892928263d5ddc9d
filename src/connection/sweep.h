#pragma once
// One sweep per I/O thread (a service of its io_context, gone with it): it
// walks the live sessions of that thread a few times a second, so that their
// pings and deadlines cost no timer each, which keeps an idle connection
// small. Everything here runs on that thread and needs no lock; the timer
// runs only while the thread has sessions.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/limits.h"

namespace corvane::connection {

struct DeviceConnection;

class Sweep : public boost::asio::execution_context::service {
public:
    using key_type = Sweep;
    static inline boost::asio::execution_context::id id;

    explicit Sweep(boost::asio::execution_context& ctx);
    void shutdown() override { head_ = nullptr; }

    // The sweep of the thread that runs ex; its interval is fine enough for
    // the shortest of the limits it is first asked with.
    static Sweep& of(const boost::asio::any_io_executor& ex, const Limits& limits);

    void add(DeviceConnection* d);
    void remove(DeviceConnection* d);

private:
    void arm();

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds interval_{250};
    DeviceConnection* head_ = nullptr;
    bool running_ = false;
};

// A session's place in its thread's sweep.
struct SweepLink {
    DeviceConnection* prev = nullptr;
    DeviceConnection* next = nullptr;
};

}  // namespace corvane::connection
