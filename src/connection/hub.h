#pragma once
// The process-wide hub: configuration fixed at start-up, the set of live
// device connections and the client count.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::connection {

struct DeviceConnection;

struct Hub {
public:
    // Guards devices, clientCount and lastActivity. Never taken while a lock
    // of a connection is held.
    std::shared_mutex mu;
    std::unordered_set<std::shared_ptr<DeviceConnection>> devices;
    int64_t clientCount = 0;
    std::chrono::system_clock::time_point lastActivity{};

    // Configuration: written once by start-up before any other thread runs.
    bool mockMode = false;
    std::string authToken;
    bool ephemeral = false;
    int64_t idleTimeoutNs = 300'000'000'000;
    int64_t readerIndex = -1;
    std::vector<std::string> allowedOrigins;  // "*" accepts all

    // Admissions since start; device ids are numbered by it.
    std::atomic<uint64_t> admissions{0};

    void registerDevice(const std::shared_ptr<DeviceConnection>& d);
    // Removes d; in ephemeral mode the process ends when no connection is left.
    void unregisterDevice(const std::shared_ptr<DeviceConnection>& d);
    int64_t clients();

    // Ephemeral mode: the process also ends when no client has been connected
    // for idleTimeoutNs (from now, and again whenever the last one has left).
    // The timer runs on ex.
    void startIdleClock(const boost::asio::any_io_executor& ex);
    // Asks every connection to close with code (1001 when the service stops).
    void closeAll(uint16_t code);

private:
    void idleClock(bool run);  // under mu
    std::shared_ptr<boost::asio::steady_timer> idleTimer_;
};

extern Hub hub;

}  // namespace corvane::connection
