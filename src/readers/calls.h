#pragma once
// How dispatch hands a handler's work to the backend: what kind of call it is
// (which says where the backend may run it) and what it answers when no
// PC/SC context can be had.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/message.h"

namespace corvane::pcsc {
class Worker;
}

namespace corvane::readers {

struct Client;

enum class Runs {
    Table,      // only the reader table: on the connection's I/O thread, at once
    Pcsc,       // PC/SC calls on the connection's context, in request order
    Wait,       // a wait, on a PC/SC context of its own that CancelWait can cancel
    Reconnect,  // DisconnectFromCard, a pause on a timer, then ConnectToCard
    OnArrival,  // as soon as it is read, even while another request is being
                // answered; its answer still goes out in order
    Context,    // on the PC/SC context its request names (an SCard* method), on
                // that context's own thread: its calls in order, other contexts
                // beside them (see ContextRoute)
};

struct Call {
    std::string_view method;  // what its failures are recorded as
    Runs runs = Runs::Table;
    std::function<rpc::Result(Client&)> body;
    rpc::Result unavailable;  // the answer when no PC/SC context can be had
};

struct ScardContext;

// An answer another thread gives later (a status change that the service's
// watch of the readers answers): given once, from any thread, and handed to
// whoever waits for it once both have happened. Thread-safe.
class LaterAnswer {
public:
    void give(rpc::Result r);
    // then runs once the answer is there: at once if it is, else on the
    // thread that gives it.
    void whenGiven(std::function<void(rpc::Result)> then);

private:
    std::mutex m_;
    std::optional<rpc::Result> answer_;         // guarded by m_
    std::function<void(rpc::Result)> waiting_;  // guarded by m_
};

// How a Runs::Context call reaches its context's thread. Where the backend
// runs calls elsewhere, it runs the call's body twice: first on the calling
// thread to choose, with the route in its Choose step (the handler reads its
// arguments, finds or makes the context and fills the route in, or leaves an
// answer: a refusal), then on the chosen worker to run (or at once on the
// calling thread, for a context at home), with the route as the first step
// left it. Without a route (mock mode: everything at once) the handler does
// both at once.
struct ContextRoute {
    enum class Step { Choose, Run };
    Step step = Step::Choose;
    // What Choose found; null: the call is answered by answer without a Run.
    std::shared_ptr<ScardContext> context;
    pcsc::Worker* worker = nullptr;  // where Run goes; null: here, at once
    // Choose handed the call to what answers it later, with no thread of
    // the context's (a status change, to the service's watch of the
    // readers): Run waits for this answer instead of running the body.
    std::shared_ptr<LaterAnswer> later;
    rpc::Result answer;
    // On the calling thread once Run has answered: what a context's release
    // or a failed establishment leaves to tidy up there.
    std::function<void()> after;

    // The route of the call this thread is choosing or running, or nullptr.
    static ContextRoute* current();
    class Scope {
    public:
        explicit Scope(ContextRoute& r);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ContextRoute* saved_;
    };
};

// The Choose step of a Runs::Context call, on the calling thread: true when
// the call goes on to its Run step (the route's step is then Run); false when
// Choose answered it (route.answer, after what route.after does).
bool chooseRoute(Client& c, const Call& call, ContextRoute& route);

// Runs the call's body on the calling thread, as its method.
rpc::Result runHere(Client& c, const Call& call);

// Runs the call where its backend runs calls of its kind; resumes on the
// client's executor.
boost::asio::awaitable<rpc::Result> run(std::shared_ptr<Client> c, Call call);

}  // namespace corvane::readers
