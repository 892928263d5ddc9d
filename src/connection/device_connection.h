#pragma once
// One admitted WebSocket client: its reader and card-state tables, its read
// loop and its single frame writer.
//
// Threading: every member of the record that touches the socket runs on the
// connection's own I/O thread (its executor). send() may be called from any
// thread; it posts the frame there. Handlers that may block run on the
// blocking pool and resume on the I/O thread.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include "connection/rpc.h"
#include "connection/ws_transport.h"
#include "pcsc/pcsc.h"
#include "readers/reader.h"

namespace corvane::connection {

using WsStream = boost::beast::websocket::stream<WsTransport>;

struct DeviceConnection : std::enable_shared_from_this<DeviceConnection> {
    DeviceConnection(WsStream&& ws, std::string id);
    ~DeviceConnection();

    WsStream conn;
    const std::string deviceID;

    // Guards readers, cardStates and the fields of the entries. Never held
    // across a frame write or while hub.mu is taken.
    std::mutex mu;
    std::map<std::string, readers::Reader> readers;
    std::map<std::string, bool> cardStates;

    // Queues one text frame; safe from any thread. A frame for a closed
    // connection is dropped quietly.
    void send(std::string frame);

    // The read loop; returns when the connection has ended.
    boost::asio::awaitable<void> ReadPump();

    // Answers one request. Runs on the I/O thread in mock mode; handlers that
    // may block are moved off it.
    boost::asio::awaitable<RPCMessage> dispatch(RPCMessage req);
    RPCMessage HandleRPC(const RPCMessage& req);

    static constexpr std::chrono::seconds kReadDeadline{60};
    static constexpr std::chrono::seconds kPingInterval{30};

private:
    struct Outgoing {
        std::string data;
        bool ping = false;
        std::function<void(boost::system::error_code)> done;
    };
    void enqueue(Outgoing o);
    void writeNext();
    boost::asio::awaitable<boost::system::error_code> sendAndWait(std::string frame);
    void armDeadline();
    void onDeadline(boost::system::error_code ec);
    void schedulePing();
    void closeSocket();
    // Releases what the connection's entries hold once the read loop is over.
    void onClosed();

    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool closed_ = false;

    boost::asio::steady_timer deadlineTimer_;
    boost::asio::steady_timer pingTimer_;
    std::chrono::steady_clock::time_point deadline_;
    bool handlerRunning_ = false;
    bool deadlineDeferred_ = false;
};

}  // namespace corvane::connection
