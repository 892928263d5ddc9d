#pragma once
// The HTTP front: listeners, one coroutine per HTTP connection, the router.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "common/settings.h"
#include "http/admission.h"
#include "platform/listeners.h"

namespace corvane::http {

// Where to listen for a host text: "localhost" is 127.0.0.1 and ::1 (where the
// system has it), "" is every local address, anything else the address named.
// The port text may be a number or a service name. On failure, err holds the
// text for "Server error: %v".
bool listenEndpoints(const std::string& host, const std::string& port,
                     std::vector<boost::asio::ip::tcp::endpoint>& out, std::string& err);

// Opens, binds and listens on ep with the options every listener here uses.
boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& a,
                                       const boost::asio::ip::tcp::endpoint& ep);

// Opens listeners (handing connections to the I/O contexts: see loops) and
// accepts on them until the process ends. Returns false with err on failure
// to bind.
struct Server {
    // Set before start(); the service owns both.
    const Settings* settings = nullptr;
    std::vector<boost::asio::io_context*> contexts;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    std::size_t next = 0;
    // Which of the contexts the next connection is accepted on, chosen
    // before the accept so that its socket never has to move; and, once it
    // is accepted, a hold that keeps that context's loop running until the
    // connection's start queued there has run. Without them (the service
    // sets them), the contexts take connections in turn.
    struct Loops {
        std::function<std::size_t()> choose;
        std::function<std::shared_ptr<void>(std::size_t)> enter;
    } loops;
    // The names requests may give as their host besides the loopback ones;
    // listen() adds the host it was given.
    HostRule hostRule;
    // Asks the user about origins nothing else admits; none: they are refused.
    consent::Gate* gate = nullptr;

    // Binds every listener of host:port, or none. Port "0" lets the system
    // choose one, the same for every address.
    bool listen(const std::string& host, const std::string& port, std::string& err);
    // The port the listeners are bound to; 0 before listen().
    unsigned short port() const;
    // Takes listening sockets passed by a service manager
    // (platform::passedListeners); their addresses for the log
    // ("127.0.0.1:5200", "[::1]:5200").
    bool adopt(const std::vector<platform::PassedListener>& passed,
               std::vector<std::string>& addresses, std::string& err);
    void start();
    // Closes the listeners: nothing more is accepted.
    void stopAccepting();

private:
    void acceptOn(boost::asio::ip::tcp::acceptor& a);
    void admit(boost::asio::ip::tcp::socket socket);
    void acceptFailed(boost::asio::ip::tcp::acceptor& a, const boost::system::error_code& ec);
    std::size_t acceptFailures = 0;
    std::chrono::steady_clock::time_point lastAcceptReport{};
};

// The limits every request is read under: the header block (a request past
// it gets 431; the parser then never meets a field too long to hold), and no
// limit on the body, which is read and dropped. The parser's own count of the
// block lets a header in pieces pass by a little; the read checks the block's
// exact size after it.
void limitRequest(boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
                  const Limits& limits);
// Every header line within the line limit (else 431), a line counted as
// "Name: value": the blanks around the value and the line's end do not count.
bool headerLinesWithinLimit(const boost::beast::http::fields& fields, const Limits& limits);

}  // namespace corvane::http
