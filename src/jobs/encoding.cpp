// Encoding jobs and their notifications.
#include "jobs/encoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/methods.h"
#include "readers/reader_table.h"

namespace corvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;
using logfmt::text;
using readers::ReaderTable;

namespace {

void sendError(const readers::Notify& notify, const std::string& processID,
               const std::string& errMsg, const std::weak_ptr<ReaderTable>& table = {}) {
    if (auto t = table.lock()) t->failedAs("EncodeFromQueue", errMsg);
    std::string frame;
    json::ObjectWriter(frame)
        .str("message", errMsg)
        .str("processId", processID)
        .str("type", "Error")
        .close();
    notify(std::move(frame), false);
    logf("Sent error notification for process {}: {}", text(processID), errMsg);
}

asio::awaitable<void> run(std::weak_ptr<ReaderTable> weak, std::string deviceID,
                          readers::Notify notify, std::string processID, std::string templateID) {
    logf("[{}] Starting encoding workflow for {}", deviceID, text(processID));
    std::optional<std::string> alias;
    bool open = false;
    if (auto table = weak.lock()) {
        std::lock_guard lock(table->mu);
        for (const auto& [a, entry] : table->readers) {
            if (entry.IsConnected) {
                alias = a;
                break;
            }
        }
        if (alias) {
            auto it = table->cardStates.find(*alias);
            open = it != table->cardStates.end() && it->second;
        }
    }
    if (!alias) {
        logf("[{}] No connected reader available for encoding", deviceID);
        sendError(notify, processID, "No reader available", weak);
        co_return;
    }
    if (!open) {
        bool ok = false;
        if (auto table = weak.lock()) {
            connection::RPCMessage req;
            req.Args = bj::array{bj::string(*alias)};
            auto op = readers::HandleRPC(std::move(table), std::move(req),
                                         readers::findMethod("ConnectToCard"));
            auto resp = co_await std::move(op);
            ok = resp.Result && resp.Result->is_bool() && resp.Result->get_bool();
        }
        if (!ok) {
            sendError(notify, processID, "Failed to connect to card", weak);
            co_return;
        }
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, limits().jobDuration);
    co_await wait.async_wait(asio::use_awaitable);
    std::string frame;
    json::ObjectWriter(frame)
        .str("processId", processID)
        .str("state", "Success")
        .str("templateId", templateID)
        .str("type", "ProcessCompleted")
        .close();
    notify(std::move(frame), false);
    logf("[{}] Encoding completed: {}", deviceID, text(processID));
}

}  // namespace

void notifyProcessError(ReaderTable& table, const std::string& processID,
                        const std::string& errMsg) {
    table.failedAs("EncodeFromQueue", errMsg);
    sendError(table.notify, processID, errMsg);
}

void startEncoding(const std::shared_ptr<ReaderTable>& table, std::string processID,
                   std::string templateID) {
    ++table->jobs;
    asio::co_spawn(
        table->executor,
        run(table, table->deviceID, table->notify, std::move(processID), std::move(templateID)),
        [weak = std::weak_ptr<ReaderTable>(table), id = table->deviceID](std::exception_ptr e) {
            if (auto t = weak.lock()) --t->jobs;
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logf("[{}] Encoding job failed: {}", id, ex.what());
            }
        });
}

}  // namespace corvane::jobs
