#include "readers/calls.h"

#include "pcsc/pcsc.h"
#include "pcsc/worker.h"
#include "readers/client.h"

namespace corvane::readers {

void LaterAnswer::give(rpc::Result r) {
    std::function<void(rpc::Result)> then;
    {
        std::lock_guard lock(m_);
        if (!waiting_) {
            answer_ = std::move(r);
            return;
        }
        then = std::move(waiting_);
    }
    then(std::move(r));
}

void LaterAnswer::whenGiven(std::function<void(rpc::Result)> then) {
    rpc::Result r;
    {
        std::lock_guard lock(m_);
        if (!answer_) {
            waiting_ = std::move(then);
            return;
        }
        r = std::move(*answer_);
    }
    then(std::move(r));
}

rpc::Result runHere(Client& c, const Call& call) {
    MethodScope scope(call.method);
    pcsc::ThreadContext::Busy busy(pcsc::thisContext());
    pcsc::Party party(c.page);
    return call.body(c);
}

bool chooseRoute(Client& c, const Call& call, ContextRoute& route) {
    {
        ContextRoute::Scope scope(route);
        call.body(c);
    }
    if (!route.context) {
        if (route.after) route.after();
        return false;
    }
    route.step = ContextRoute::Step::Run;
    return true;
}

boost::asio::awaitable<rpc::Result> run(std::shared_ptr<Client> c, Call call) {
    // Taken before c is moved into the backend's call, which leaves c empty.
    const Backend& b = c->backend;
    return b.run(std::move(c), std::move(call));
}

}  // namespace corvane::readers
