/*
 * Turns a request and its table row into a response. answerInline settles what needs no waiting:
 * unknown methods, short requests and calls the backend runs at once. HandleRPC tries that first,
 * then awaits the handler through readers::run, or the disconnect, pause and connect sequence for
 * a reconnect row. Both paths build their calls with callOf and their answers with responseTo,
 * which carries the request's id over.
 */
#include "methods/dispatch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "readers/client.h"
#include "readers/handlers.h"

namespace corvane::methods {

namespace asio = boost::asio;
using readers::Runs;
using rpc::Result;
using rpc::RPCMessage;

namespace {

// The call of a row's handler for a request the caller keeps alive. Its lines
// count against the connection's log quota on whichever thread runs it: the
// body runs there at once, from start to end.
readers::Call callOf(const RPCMessage& req, const MethodRow& row, Handler handler, Runs runs) {
    // The request is captured by reference, so it must outlive the call. HandleRPC ensures this by
    // holding it in its coroutine frame until the awaited call is done.
    return readers::Call{row.name, runs,
                         [&req, handler](readers::Client& c) {
                             LogQuota::Scope lines(c.logQuota);
                             return handler(c, req);
                         },
                         fallbackValue(row.fallback)};
}

// ReconnectToCard: its steps, each answering as the method it belongs to.
asio::awaitable<Result> reconnect(std::shared_ptr<readers::Client> c, const RPCMessage& req,
                                  const MethodRow& row) {
    {
        // The disconnect's result is dropped, so the connect below is tried whatever it was. Both
        // steps take name and fallback from the reconnect row, but each brings its own handler.
        auto op = readers::run(c, callOf(req, row, readers::disconnectFromCard, Runs::Pcsc));
        co_await std::move(op);
    }
    asio::steady_timer pause(c->executor, c->settings.limits.reconnectPause);
    co_await pause.async_wait(asio::use_awaitable);
    auto op = readers::run(c, callOf(req, row, readers::connectToCard, Runs::Pcsc));
    Result r = co_await std::move(op);
    co_return r;
}

}  // namespace

RPCMessage responseTo(const RPCMessage& req, Result result) {
    RPCMessage resp;
    resp.ID = req.ID;
    resp.Result = std::move(result);
    return resp;
}

std::optional<RPCMessage> answerInline(readers::Client& c, const RPCMessage& req,
                                       const MethodRow* row) {
    // This check comes before any use of row, and HandleRPC relies on it: past answerInline, its
    // row is never null.
    if (!row) {
        RPCMessage resp;
        resp.ID = req.ID;
        resp.Error = "Unknown method: " + req.Method;
        return resp;
    }
    const std::size_t got = req.args().size();
    // Only too few arguments are refused here; extra ones pass to the handler. SendRawCmd needs 3,
    // so with 2 its onMissing gets 2 and the answer is the empty string, without the handler
    // running.
    if (got < row->args) {
        if (row->onMissing) {
            LogQuota::Scope lines(c.logQuota);
            row->onMissing(got);
        }
        return responseTo(req, fallbackValue(row->fallback));
    }
    // Here nullopt means "not answered yet", not an empty result; the handler has not run.
    if (!c.backend.atOnce(c, row->runs)) return std::nullopt;
    return responseTo(req, readers::runHere(c, callOf(req, *row, row->handler, row->runs)));
}

asio::awaitable<RPCMessage> HandleRPC(std::shared_ptr<readers::Client> c, RPCMessage req,
                                      const MethodRow* row) {
    if (auto now = answerInline(*c, req, row)) co_return std::move(*now);
    if (row->runs == Runs::Reconnect) {
        auto op = reconnect(c, req, *row);
        Result r = co_await std::move(op);
        co_return responseTo(req, std::move(r));
    }
    auto op = readers::run(c, callOf(req, *row, row->handler, row->runs));
    Result r = co_await std::move(op);
    co_return responseTo(req, std::move(r));
}

}  // namespace corvane::methods
