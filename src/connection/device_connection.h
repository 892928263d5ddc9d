#pragma once
// One admitted WebSocket client: its reader and card-state tables, its read
// loop and its single frame writer.
//
// Threading: every member of the record that touches the socket runs on the
// connection's own I/O thread (its executor). send() may be called from any
// thread; it posts the frame there. Handlers that may block run on the
// blocking pool and resume on the I/O thread.
#include <chrono>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include "common/blocking_pool.h"
#include "connection/hub.h"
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

    // The connection's own PC/SC context, established when a real reader is
    // first attached. pcscMu is held around every call made on it or on a
    // card handle opened through it, so that handlers and encoding jobs take
    // turns; it may be taken while mu is held, never the other way round.
    std::mutex pcscMu;
    std::unique_ptr<pcsc::Context> scardCtx;

    // Guards readers, cardStates and the fields of the entries. Never held
    // across a frame write or while hub.mu is taken. Declared after scardCtx
    // so that card handles go before the context they were opened through.
    std::mutex mu;
    std::map<std::string, readers::Reader> readers;
    std::map<std::string, bool> cardStates;

    // Reader table and reader fields.
    boost::json::value connectToReader(const RPCMessage& msg);
    void disconnectFromReader(const RPCMessage& msg);
    boost::json::value getDeviceName(const RPCMessage& msg);
    boost::json::value getDeviceType(const RPCMessage& msg);
    void setCardType(const RPCMessage& msg);
    boost::json::value getCardType(const RPCMessage& msg);
    boost::json::value createCardContext(const RPCMessage& msg);
    void destroyCardContext(const RPCMessage& msg);

    // Card connection.
    bool connectToCard(const RPCMessage& msg);
    bool isConnectedToCard(const RPCMessage& msg);
    void disconnectFromCard(const RPCMessage& msg);
    // The pause between its two steps is a timer, not a sleeping thread.
    boost::asio::awaitable<bool> reconnectToCard(const RPCMessage& msg);

    // APDU exchange; may block on the card in real mode.
    std::string sendRawCmd(const RPCMessage& msg);

    // Presence waits; block in real mode, each on a PC/SC context of its own.
    bool waitCardInsertion(const RPCMessage& msg);
    bool waitCardRemoval(const RPCMessage& msg);

    // Encoding jobs: the handler starts the job and answers its process id.
    std::optional<std::string> encodeFromQueue(const RPCMessage& msg);
    boost::asio::awaitable<void> executeEncodingWorkflow(std::string processID, std::string templateID,
                                                         boost::json::value queueItem);
    void notifyProcessError(const std::string& processID, const std::string& errMsg);

    // Under pcscMu: makes fn's call on the connection's context, establishing
    // the context first if need be. A call that finds the PC/SC service gone
    // or the context unknown (the service was restarted) is made once more on
    // a context established anew, in place, so that entries keep pointing at it.
    template <class F>
    pcsc::Status withContext(F&& fn, pcsc::Status* establishFailure = nullptr);

    // Runs f on the connection's thread (mock mode) or on the blocking pool.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> runHandler(F f);

    // Queues one text frame; safe from any thread. A frame for a closed
    // connection is dropped quietly.
    void send(std::string frame);

    // The read loop; returns when the connection has ended.
    boost::asio::awaitable<void> ReadPump();

    // Answers one request by the method table. In real mode the reader and
    // card handlers run on the blocking pool; in mock mode they are quick and
    // run inline on the connection's thread.
    boost::asio::awaitable<RPCMessage> HandleRPC(RPCMessage req);
    // The part of HandleRPC that needs no waiting: false when the request must
    // go through HandleRPC.
    bool answerNow(const RPCMessage& req, RPCMessage& resp);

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
    void writeNextOrIdle();
    boost::asio::awaitable<boost::system::error_code> sendAndWait(std::string frame);
    boost::asio::awaitable<boost::system::error_code> writeAnswer(std::string& frame);
    // Decodes the message in buffer and, where no waiting is needed, writes
    // its answer into frame; a request that must wait is handed out in later.
    enum class Reply { Ready, None, Later };
    Reply answerAtOnce(boost::beast::flat_buffer& buffer, std::string& frame,
                       std::unique_ptr<RPCMessage>& later);
    boost::asio::awaitable<void> answerLater(std::unique_ptr<RPCMessage> req, std::string& frame);
    std::function<std::optional<boost::json::value>()> handlerCall(int method, const RPCMessage& req);
    friend struct Sweep;
    // Called by the sweep of the connection's thread a few times a second.
    void tick(std::chrono::steady_clock::time_point now);
    void closeSocket();
    // Releases what the connection's entries hold once the read loop is over.
    void onClosed();

    // Usually holds one frame; a vector costs nothing until the first frame,
    // where an empty deque already holds a 512-byte block.
    std::vector<Outgoing> queue_;
    std::size_t head_ = 0;
    Outgoing inflight_;
    bool writing_ = false;
    bool closed_ = false;

    // Read deadline and pings are kept by one sweep per I/O thread rather than
    // by timers of each connection: an idle connection costs less memory.
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point nextPing_;
    bool handlerRunning_ = false;
    DeviceConnection* sweepPrev_ = nullptr;
    DeviceConnection* sweepNext_ = nullptr;
    struct Sweep* sweep_ = nullptr;
};

inline bool pcscServiceGone(long code) {
    return code == static_cast<long>(SCARD_E_NO_SERVICE) ||
           code == static_cast<long>(SCARD_E_SERVICE_STOPPED) ||
           code == static_cast<long>(SCARD_E_INVALID_HANDLE);
}

template <class F>
pcsc::Status DeviceConnection::withContext(F&& fn, pcsc::Status* establishFailure) {
    if (!scardCtx) scardCtx = std::make_unique<pcsc::Context>();
    if (!scardCtx->valid()) {
        pcsc::Status est = pcsc::Context::establish(*scardCtx);
        if (!est.ok()) {
            if (establishFailure) *establishFailure = est;
            return est;
        }
    }
    pcsc::Status st = fn(*scardCtx);
    if (!pcscServiceGone(st.code)) return st;
    scardCtx->release();
    if (!pcsc::Context::establish(*scardCtx).ok()) return st;
    return fn(*scardCtx);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> DeviceConnection::runHandler(F f) {
    if (hub.mockMode) co_return f();
    co_return co_await runBlocking(std::move(f));
}

}  // namespace corvane::connection
