// Encoding jobs and their notifications.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "readers/args.h"

namespace corvane::connection {

namespace asio = boost::asio;

std::optional<std::string> DeviceConnection::encodeFromQueue(const RPCMessage& msg) {
    const auto& args = msg.args();
    std::string templateID;
    if (args.size() < 2 || !readers::stringArg(msg, 0, templateID)) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string processID = fmt::format("proc_{}_{}", templateID, ns);
    logf("[{}] Encoding from queue: templateID={}, processID={}", deviceID, templateID, processID);
    // The job holds the connection; it may outlive the read loop, and the
    // request's memory, so the item is copied into memory of its own.
    asio::co_spawn(conn.get_executor(),
                   [self = shared_from_this(), processID, templateID,
                    item = boost::json::value(args[1], boost::json::storage_ptr())]() {
                       return self->executeEncodingWorkflow(processID, templateID, item);
                   },
                   asio::detached);
    return processID;
}

asio::awaitable<void> DeviceConnection::executeEncodingWorkflow(std::string processID,
                                                                std::string templateID,
                                                                boost::json::value /*queueItem*/) {
    auto self = shared_from_this();
    logf("[{}] Starting encoding workflow for {}", deviceID, processID);
    std::optional<std::string> alias;
    {
        std::lock_guard lock(mu);
        for (const auto& [a, entry] : readers) {
            if (entry.IsConnected) {
                alias = a;
                break;
            }
        }
    }
    if (!alias) {
        logf("[{}] No connected reader available for encoding", deviceID);
        notifyProcessError(processID, "No reader available");
        co_return;
    }
    bool open;
    {
        std::lock_guard lock(mu);
        auto it = cardStates.find(*alias);
        open = it != cardStates.end() && it->second;
    }
    if (!open) {
        RPCMessage req;
        req.Args = boost::json::array{boost::json::string(*alias)};
        bool ok = co_await runHandler([this, &req] { return connectToCard(req); });
        if (!ok) {
            notifyProcessError(processID, "Failed to connect to card");
            co_return;
        }
    }
    asio::steady_timer wait(conn.get_executor(), std::chrono::seconds(2));
    co_await wait.async_wait(asio::use_awaitable);
    std::string frame;
    json::ObjectWriter(frame)
        .str("processId", processID)
        .str("state", "Success")
        .str("templateId", templateID)
        .str("type", "ProcessCompleted")
        .close();
    send(std::move(frame));
    logf("[{}] Encoding completed: {}", deviceID, processID);
}

void DeviceConnection::notifyProcessError(const std::string& processID, const std::string& errMsg) {
    std::string frame;
    json::ObjectWriter(frame).str("message", errMsg).str("processId", processID).str("type", "Error").close();
    send(std::move(frame));
    logf("Sent error notification for process {}: {}", processID, errMsg);
}

}  // namespace corvane::connection
