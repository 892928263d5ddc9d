#include "readers/client.h"

#include <functional>
#include <utility>

#include <boost/json/object.hpp>

#include "readers/handlers.h"
#include "readers/watchers.h"

namespace corvane::readers {

namespace {

uint64_t pageKey(const std::string& page, const std::string& deviceID) {
    const uint64_t k = std::hash<std::string>{}(page.rfind("o:", 0) == 0 ? page : "c:" + deviceID);
    return k ? k : 1;
}

}  // namespace

Client::Client(const Backend& b, const Settings& s, std::string id, boost::asio::any_io_executor ex,
               Notify n, bool own, const std::string& pg)
    : backend(b),
      settings(s),
      deviceID(std::move(id)),
      executor(std::move(ex)),
      notify(std::move(n)),
      ownsContext(own),
      page(pageKey(pg, deviceID)) {
    table.setStateBound(2 * s.limits.readersPerConnection);
}

Client::~Client() = default;

void Client::failed(std::string message, const pcsc::Status& st) {
    failures.record(std::string(MethodScope::current()), std::move(message), st);
}

void Client::close() {
    if (threads.closed()) return;
    contexts.close();
    if (transactionTimer) transactionTimer->cancel();
    if (watching) {
        stopWatching(this);
        watching = false;
    }
    // Card handles are released on the thread that owns their context: this
    // one, or the worker, whose context goes once this has run.
    auto release = [self = shared_from_this()] {
        for (auto& [alias, entry] : self->table.detachAll())
            self->backend.releaseCard(*self, entry);
    };
    // With a context of its own, the connection's thread releases the cards right here, after the
    // threads are closed; otherwise threads.close is given the release to run on the worker.
    if (ownsContext) {
        threads.close(nullptr);
        release();
    } else {
        threads.close(release);
    }
    // The list is emptied before the callbacks run, so one that alters wakeOnClose does not
    // disturb the loop.
    for (auto& wake : std::exchange(wakeOnClose, {})) wake();
}

Result getLastError(Client& c, const RPCMessage&) {
    const Failure f = c.failures.get();
    boost::json::object o;
    o["code"] = f.code;
    o["message"] = f.message;
    o["method"] = f.method;
    return boost::json::value(std::move(o));
}

std::shared_ptr<Client> makeClient(const Settings& settings, std::string deviceID,
                                   boost::asio::any_io_executor executor, Notify notify,
                                   bool ownsContext, const std::string& page) {
    return std::make_shared<Client>(backendFor(settings), settings, std::move(deviceID),
                                    std::move(executor), std::move(notify), ownsContext, page);
}

}  // namespace corvane::readers
