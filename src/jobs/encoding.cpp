// Encoding jobs and their notifications.
#include "jobs/encoding.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/card.h"
#include "readers/client.h"
#include "rpc/args.h"

namespace corvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;
using logfmt::text;
using readers::Client;

namespace {

// What a job carries: it keeps only a weak reference to the connection's
// client, so that it runs to its end when the connection goes (its frame is
// then dropped).
struct Job {
    std::weak_ptr<Client> client;
    std::string deviceID;
    readers::Notify notify;
    std::string processID;
    std::string templateID;
    LogQuota lines;  // its connection's share of the log, for the lines it writes later
};

std::string errorFrame(const std::string& processID, const std::string& errMsg) {
    std::string frame;
    json::ObjectWriter(frame)
        .str("message", errMsg)
        .str("processId", processID)
        .str("type", "Error")
        .close();
    return frame;
}

std::string completionFrame(const std::string& processID, const std::string& templateID) {
    std::string frame;
    json::ObjectWriter(frame)
        .str("processId", processID)
        .str("state", "Success")
        .str("templateId", templateID)
        .str("type", "ProcessCompleted")
        .close();
    return frame;
}

// The error notification of a job, its log line and the connection's last failure.
void notifyProcessError(const Job& job, const std::string& errMsg) {
    // The failure is recorded only while the client still exists, but the frame goes to notify
    // either way.
    if (auto c = job.client.lock()) c->failures.record("EncodeFromQueue", errMsg);
    job.notify(errorFrame(job.processID, errMsg), false);
    logf("Sent error notification for process {}: {}", text(job.processID), errMsg);
}

// Its steps: choose the reader, open its card connection unless the card
// state shows one, wait, report.
asio::awaitable<void> executeEncodingWorkflow(Job job, std::chrono::milliseconds duration) {
    {
        LogQuota::Scope lines(job.lines);
        logf("[{}] Starting encoding workflow for {}", job.deviceID, text(job.processID));
    }
    std::optional<readers::ReaderTable::Attached> target;
    if (auto c = job.client.lock()) target = c->table.firstAttached();
    if (!target) {
        LogQuota::Scope lines(job.lines);
        logf("[{}] No connected reader available for encoding", job.deviceID);
        notifyProcessError(job, "No reader available");
        co_return;
    }
    if (!target->cardOpen) {
        bool ok = false;
        if (auto c = job.client.lock()) {
            auto op = readers::openCardFor(std::move(c), target->alias);
            ok = co_await std::move(op);
        }
        if (!ok) {
            LogQuota::Scope lines(job.lines);
            notifyProcessError(job, "Failed to connect to card");
            co_return;
        }
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, duration);
    co_await wait.async_wait(asio::use_awaitable);
    job.notify(completionFrame(job.processID, job.templateID), false);
    LogQuota::Scope lines(job.lines);
    logf("[{}] Encoding completed: {}", job.deviceID, text(job.processID));
}

// Counts the job before spawning it, so that the next request already sees it against the bound.
// The job is moved into the coroutine's own frame, since it outlives this call.
void start(Client& c, Job job) {
    ++c.jobs;
    asio::co_spawn(c.executor,
                   executeEncodingWorkflow(std::move(job), c.settings.limits.jobDuration),
                   [weak = c.weak_from_this(), id = c.deviceID](std::exception_ptr e) {
                       // Runs however the coroutine ends, by success, reported error or exception,
                       // so each counted job is released once. With the client gone there is no
                       // counter left to lower.
                       if (auto c = weak.lock()) --c->jobs;
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           logf("[{}] Encoding job failed: {}", id, ex.what());
                       }
                   });
}

}  // namespace

rpc::Result encodeFromQueue(Client& c, const rpc::RPCMessage& msg) {
    std::string templateID;
    if (!rpc::stringArg(msg, 0, templateID)) return std::nullopt;
    if (const std::size_t max = c.settings.limits.textMax; templateID.size() > max) {
        std::string why =
            fmt::format("Template id too long: {} bytes, at most {}", templateID.size(), max);
        logf("[{}] {}", c.deviceID, why);
        c.failures.record("EncodeFromQueue", std::move(why));
        return std::nullopt;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    Job job{c.weak_from_this(), c.deviceID, c.notify, fmt::format("proc_{}_{}", templateID, ns),
            templateID,         c.logQuota};
    logf("[{}] Encoding from queue: templateID={}, processID={}", c.deviceID, text(templateID),
         text(job.processID));
    bj::value answer(bj::string(job.processID));
    if (c.jobs >= c.settings.limits.jobsPerConnection)
        notifyProcessError(job, "Too many jobs in progress");
    else
        start(c, std::move(job));
    return answer;
}

}  // namespace corvane::jobs
