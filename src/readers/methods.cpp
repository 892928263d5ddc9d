/*
 * Maps RPC method names to ReaderTable handlers and decides where each call runs. findMethod gives
 * the row; answerInline settles unknown names, missing arguments and the rows that need no other
 * thread; HandleRPC carries the rest as a coroutine, on the connection's worker, on a worker
 * started for one wait, or as a disconnect, a pause and a connect. Handlers are called through
 * invoke, on whichever thread that is, and onWorker brings a worker's result back to the table's
 * executor. A call that lacks arguments or cannot get a worker answers its row's fallback.
 */
#include "readers/methods.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/limits.h"
#include "common/log.h"
#include "pcsc/worker.h"
#include "readers/backend.h"

namespace corvane::readers {

namespace asio = boost::asio;
namespace bj = boost::json;
using connection::RPCMessage;

namespace {

void missingAlias(const char* line) {
    CORVANE_DEBUG("{}", line);
}

// A row holds the name, the handler, the least number of arguments, the answer when the handler
// cannot be run, where it runs, and an optional hook that logs missing arguments. A handler may
// index its arguments up to that number without checking, so lowering it means changing the
// handler too.
constexpr MethodRow kMethods[] = {
    {"ConnectToReader", &ReaderTable::connectToReader, 1, Fallback::False, Runs::Worker, nullptr},
    {"DisconnectFromReader", &ReaderTable::disconnectFromReader, 1, Fallback::None, Runs::Worker,
     nullptr},
    {"GetDeviceName", &ReaderTable::getDeviceName, 1, Fallback::Empty, Runs::Inline, nullptr},
    {"GetDeviceType", &ReaderTable::getDeviceType, 1, Fallback::Empty, Runs::Inline, nullptr},
    {"SetCardType", &ReaderTable::setCardType, 2, Fallback::None, Runs::Inline, nullptr},
    {"GetCardType", &ReaderTable::getCardType, 1, Fallback::CardType, Runs::Inline, nullptr},
    {"CreateCardContext", &ReaderTable::createCardContext, 1, Fallback::Empty, Runs::Inline,
     nullptr},
    {"DestroyCardContext", &ReaderTable::destroyCardContext, 2, Fallback::None, Runs::Inline,
     nullptr},
    {"ConnectToCard", &ReaderTable::connectToCard, 1, Fallback::False, Runs::Worker,
     [](std::size_t) { missingAlias("connectToCard: missing alias argument"); }},
    {"IsConnectedToCard", &ReaderTable::isConnectedToCard, 1, Fallback::False, Runs::Inline,
     nullptr},
    {"DisconnectFromCard", &ReaderTable::disconnectFromCard, 1, Fallback::None, Runs::Worker,
     [](std::size_t) { missingAlias("disconnectFromCard: missing alias argument"); }},
    {"ReconnectToCard", &ReaderTable::connectToCard, 1, Fallback::False, Runs::Reconnect, nullptr},
    {"SendRawCmd", &ReaderTable::sendRawCmd, 3, Fallback::Empty, Runs::Worker,
     [](std::size_t got) {
         CORVANE_DEBUG("sendRawCmd: insufficient arguments, got {}, need 3", got);
     }},
    {"WaitCardInsertion", &ReaderTable::waitCardInsertion, 1, Fallback::False, Runs::Wait,
     [](std::size_t) { missingAlias("waitCardInsertion: missing alias argument"); }},
    {"WaitCardRemoval", &ReaderTable::waitCardRemoval, 1, Fallback::False, Runs::Wait, nullptr},
    {"EncodeFromQueue", &ReaderTable::encodeFromQueue, 2, Fallback::None, Runs::Inline, nullptr},
    {"GetChipIdentifier", &ReaderTable::getChipIdentifier, 0, Fallback::None, Runs::Inline,
     nullptr},
    // Readers as a workstation has them.
    {"ListReaders", &ReaderTable::listReaders, 0, Fallback::EmptyList, Runs::Worker, nullptr},
    {"AttachReader", &ReaderTable::attachReader, 2, Fallback::False, Runs::Worker, nullptr},
    {"GetCardStatus", &ReaderTable::getCardStatus, 1, Fallback::Null, Runs::Worker, nullptr},
    {"WatchReaders", &ReaderTable::watchReaders, 0, Fallback::False, Runs::Inline, nullptr},
    {"CancelWait", &ReaderTable::cancelWaitMethod, 0, Fallback::False, Runs::OnArrival, nullptr},
    {"BeginTransaction", &ReaderTable::beginTransaction, 1, Fallback::False, Runs::Worker, nullptr},
    {"EndTransaction", &ReaderTable::endTransaction, 1, Fallback::False, Runs::Worker, nullptr},
    {"Control", &ReaderTable::control, 3, Fallback::Empty, Runs::Worker, nullptr},
    {"GetAttribute", &ReaderTable::getAttribute, 2, Fallback::Empty, Runs::Worker, nullptr},
    {"GetLastError", &ReaderTable::getLastError, 0, Fallback::None, Runs::Inline, nullptr},
    {"SimulateCard", &ReaderTable::simulateCard, 2, Fallback::False, Runs::Inline, nullptr},
};

// None and Null differ: None leaves the response's result unset, as for DisconnectFromReader,
// while Null is a result whose value is JSON null, as for GetCardStatus.
Result fallbackValue(Fallback f) {
    switch (f) {
        case Fallback::None:
            return std::nullopt;
        case Fallback::False:
            return bj::value(false);
        case Fallback::Empty:
            return bj::value(bj::string());
        case Fallback::CardType:
            return bj::value(bj::string("DESFireEV1"));
        case Fallback::EmptyList:
            return bj::value(bj::array());
        case Fallback::Null:
            return bj::value(nullptr);
    }
    return std::nullopt;
}

// Runs fn on the worker's thread and resumes the caller on ex with its result.
// A plain function, not a coroutine: the call travels as an argument of the
// operation, which keeps the I/O thread's loop counting it as work until it
// is back.
auto onWorker(pcsc::Worker& w, asio::any_io_executor ex, std::function<Result()> fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [&w](auto handler, asio::any_io_executor ex, std::function<Result()> fn) {
            // Held through a shared pointer because the completion handler can only be moved,
            // while both the worker's task and the completion posted from it need to reach it.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            w.post([work = asio::make_work_guard(ex), h, fn = std::move(fn)]() mutable {
                auto r = std::make_shared<Result>(fn());
                // Drops the call, and the table it holds, before the caller can resume; otherwise
                // the worker's thread could be the one to release the table last.
                fn = nullptr;
                asio::post(work.get_executor(), [h, r] { (std::move(*h))(std::move(*r)); });
                // Released only after the completion is queued, so that the loop has no moment
                // without work in which it could stop.
                work.reset();
            });
        },
        asio::use_awaitable, std::move(ex), std::move(fn));
}

// The handler of a row, on the calling thread, answering as its method.
Result invoke(ReaderTable& table, const RPCMessage& req, const MethodRow& row) {
    // Set here, on the thread that runs the handler, because the name is kept per thread: a scope
    // opened before the hop to a worker would not be seen there.
    MethodScope scope(row.name);
    return (table.*row.handler)(req);
}

// Runs a Worker row: on the connection's worker, or inline without one.
asio::awaitable<Result> runOnWorker(std::shared_ptr<ReaderTable> table, const RPCMessage& req,
                                    const MethodRow& row) {
    if (!table->backend.usesWorkers) co_return invoke(*table, req, row);
    pcsc::Worker* w = table->worker();
    if (!w) {
        // No MethodScope is open at this point, so the method's name is passed explicitly.
        table->failedAs(std::string(row.name), "PC/SC context limit reached");
        co_return fallbackValue(row.fallback);
    }
    // Calls whose arguments are objects are made outside the co_await
    // expression: GCC 12 gets the lifetime of such arguments wrong there.
    std::function<Result()> call = [table, &req, &row] { return invoke(*table, req, row); };
    // The call refers to req and row without copying them. That holds because HandleRPC keeps req
    // in its own frame while it awaits, and the rows are static.
    auto op = onWorker(*w, table->executor, std::move(call));
    Result r = co_await std::move(op);
    co_return r;
}

// Runs a Wait row on a worker started for this one call, so that a wait that lasts does not hold
// up the calls queued on the connection's worker. When no worker can be had, the limit is logged
// and the fallback answered.
asio::awaitable<Result> runWait(std::shared_ptr<ReaderTable> table, const RPCMessage& req,
                                const MethodRow& row) {
    if (!table->backend.usesWorkers) co_return invoke(*table, req, row);
    auto owned = pcsc::Worker::start();
    if (!owned) {
        logContextLimit(table->deviceID);
        table->failedAs(std::string(row.name), "PC/SC context limit reached");
        co_return fallbackValue(row.fallback);
    }
    // The reference is taken before ownership passes to the table, as owned is empty after the
    // move.
    pcsc::Worker& w = *owned;
    table->setWait(std::move(owned));
    std::function<Result()> call = [table, &req, &row] { return invoke(*table, req, row); };
    auto op = onWorker(w, table->executor, std::move(call));
    Result r = co_await std::move(op);
    // Must come after the await: until the result is back, the call is still running on that
    // worker.
    table->takeWait();
    co_return r;
}

}  // namespace

// The match is exact, case included. The pointer is into the static table and stays valid; null
// for an unknown name is what answerInline turns into an error.
const MethodRow* findMethod(std::string_view name) {
    for (const auto& row : kMethods)
        if (row.name == name) return &row;
    return nullptr;
}

std::span<const MethodRow> methodTable() {
    return kMethods;
}

RPCMessage responseTo(const RPCMessage& req, Result result) {
    RPCMessage resp;
    resp.ID = req.ID;
    resp.Result = std::move(result);
    return resp;
}

// Answers the call at once when that is possible; nullopt means it has to go through HandleRPC.
// The argument count is checked before any handler runs: SendRawCmd with two arguments has 2 < 3,
// so its hook logs and the answer is an empty string.
std::optional<RPCMessage> answerInline(ReaderTable& table, const RPCMessage& req,
                                       const MethodRow* row) {
    if (!row) {
        RPCMessage resp;
        resp.ID = req.ID;
        resp.Error = "Unknown method: " + req.Method;
        return resp;
    }
    const std::size_t got = req.args().size();
    if (got < row->args) {
        if (row->onMissing) row->onMissing(got);
        return responseTo(req, fallbackValue(row->fallback));
    }
    // Without workers, Worker and Wait rows are answered here as well. Reconnect is kept out even
    // then, because its pause between two steps needs the coroutine.
    const bool inline_ = row->runs == Runs::Inline || row->runs == Runs::OnArrival ||
                         (!table.backend.usesWorkers && row->runs != Runs::Reconnect);
    if (!inline_) return std::nullopt;
    return responseTo(req, invoke(table, req, *row));
}

// req is taken by value so that it lives in the coroutine's frame across every suspension; the
// calls made on workers refer to it there.
asio::awaitable<RPCMessage> HandleRPC(std::shared_ptr<ReaderTable> table, RPCMessage req,
                                      const MethodRow* row) {
    // Past this line row is not null and the request has at least the arguments the row asks for.
    if (auto now = answerInline(*table, req, row)) co_return std::move(*now);
    switch (row->runs) {
        case Runs::Worker: {
            auto op = runOnWorker(table, req, *row);
            Result r = co_await std::move(op);
            co_return responseTo(req, std::move(r));
        }
        case Runs::Wait: {
            auto op = runWait(table, req, *row);
            Result r = co_await std::move(op);
            co_return responseTo(req, std::move(r));
        }
        case Runs::Reconnect: {
            // Its steps, each as the method they belong to.
            static constexpr MethodRow disconnect{"ReconnectToCard",
                                                  &ReaderTable::disconnectFromCard,
                                                  1,
                                                  Fallback::None,
                                                  Runs::Worker,
                                                  nullptr};
            // Static, like the row before it, since runOnWorker keeps a reference to its row while
            // suspended. Both carry the name ReconnectToCard, so failures in either step are
            // recorded under the method the client called.
            static constexpr MethodRow connect{"ReconnectToCard",
                                               &ReaderTable::connectToCard,
                                               1,
                                               Fallback::False,
                                               Runs::Worker,
                                               nullptr};
            {
                // The result is dropped: the connect is tried however the disconnect went, and it
                // alone decides the answer.
                auto op = runOnWorker(table, req, disconnect);
                co_await std::move(op);
            }
            // A timer on the executor rather than a sleep, so that neither the I/O thread nor the
            // worker is held during the pause.
            asio::steady_timer pause(table->executor, limits().reconnectPause);
            co_await pause.async_wait(asio::use_awaitable);
            auto op = runOnWorker(table, req, connect);
            Result r = co_await std::move(op);
            co_return responseTo(req, std::move(r));
        }
        case Runs::Inline:
        case Runs::OnArrival:
            break;
    }
    co_return responseTo(req, invoke(*table, req, *row));
}

}  // namespace corvane::readers
