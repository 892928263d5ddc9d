#pragma once
// How dispatch hands a handler's work to the backend: what kind of call it is
// (which says where the backend may run it) and what it answers when no
// PC/SC context can be had.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/message.h"

namespace corvane::readers {

struct Client;

enum class Runs {
    Table,      // only the reader table: on the connection's I/O thread, at once
    Pcsc,       // PC/SC calls on the connection's context, in request order
    Wait,       // a wait, on a PC/SC context of its own that CancelWait can cancel
    Reconnect,  // DisconnectFromCard, a pause on a timer, then ConnectToCard
    OnArrival,  // as soon as it is read, even while another request is being
                // answered; its answer still goes out in order
};

struct Call {
    std::string_view method;  // what its failures are recorded as
    Runs runs = Runs::Table;
    std::function<rpc::Result(Client&)> body;
    rpc::Result unavailable;  // the answer when no PC/SC context can be had
};

// Runs the call's body on the calling thread, as its method.
rpc::Result runHere(Client& c, const Call& call);

// Runs the call where its backend runs calls of its kind; resumes on the
// client's executor.
boost::asio::awaitable<rpc::Result> run(std::shared_ptr<Client> c, Call call);

}  // namespace corvane::readers
