#pragma once
// One admitted WebSocket client: the session. It reads requests ahead of the
// one being answered (a few, then it stops reading until they are answered),
// answers them strictly in order, writes one frame at a time, keeps the read
// deadline and the pings, and closes. It knows nothing of readers: requests go
// to the connection's reader table through the method table.
//
// Threads: everything here runs on the connection's own I/O thread (its
// executor), except send(), which posts there from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/storage_ptr.hpp>

#include "common/connection_slots.h"
#include "common/memory_budget.h"
#include "connection/message_buffer.h"
#include "connection/rpc.h"
#include "connection/ws_transport.h"

namespace corvane::readers {
class ReaderTable;
struct MethodRow;
}  // namespace corvane::readers

namespace corvane::connection {

using WsStream = boost::beast::websocket::stream<WsTransport>;

struct DeviceConnection : std::enable_shared_from_this<DeviceConnection> {
    DeviceConnection(WsStream&& ws, std::string id, ConnectionSlot slot);
    ~DeviceConnection();

    WsStream conn;
    const std::string deviceID;

    // Starts the read loop on the connection's thread.
    void start();
    // The read loop; returns when the connection has ended.
    boost::asio::awaitable<void> ReadPump();

    // Queues one notification frame; safe from any thread. A frame for a
    // closed connection is dropped quietly. A bounded frame (reader events)
    // counts against a queue bound: a client that lets too many of them pile
    // up is closed with 1008.
    void send(std::string frame, bool bounded = false);

    // Ends the connection with a close frame carrying code; on the
    // connection's thread. The client's answer is waited for `within` at most
    // (the close write limit by default).
    void closeWith(uint16_t code, std::chrono::milliseconds within = std::chrono::milliseconds(0));

private:
    struct Outgoing {
        std::string data;
        enum class Kind : uint8_t { Text, Ping, Close } kind = Kind::Text;
        bool bounded = false;
        uint16_t closeCode = 0;
        std::function<void(boost::system::error_code)> done;
    };
    // A request read ahead, with the memory it was parsed into (which must
    // outlive it: declared first, it goes last).
    // Held by pointer and never assigned: the request's JSON values live in
    // its memory, and assigning a JSON container from one in other memory
    // copies it into the old one, which goes with the request it belonged to.
    struct Pending {
        Pending() = default;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        std::shared_ptr<RequestMemory> memory;  // first: outlives the values in it
        RPCMessage req;
        const readers::MethodRow* row = nullptr;
        std::optional<RPCMessage> answer;  // answered on arrival
    };

    void enqueue(Outgoing o);
    void writeNext();
    void writeNextOrIdle();
    boost::asio::awaitable<boost::system::error_code> sendAndWait(std::string frame);
    boost::asio::awaitable<boost::system::error_code> writeAnswer(std::string& frame);

    readers::ReaderTable& table();
    std::size_t nextRead(const MessageBuffer& buffer, std::size_t& charge) const;
    void readFailed(const boost::system::error_code& ec);
    // Decodes and answers (or queues) the message in buffer; false when the
    // connection ends.
    boost::asio::awaitable<bool> takeMessage(MessageBuffer& buffer);
    void releaseBuffer(MessageBuffer& buffer);
    void startDispatch();
    boost::asio::awaitable<void> dispatch();
    // The read loop waits (its queue full, memory short, its close going out)
    // until resume().
    boost::asio::awaitable<void> pause();
    void resume();
    // Takes n bytes of the memory budget, waiting while others shed theirs;
    // false when refused (the connection is then closing with 1013).
    boost::asio::awaitable<bool> takeMemory(std::size_t n);
    // Encodes an answer, charging its frame to the memory budget: the bytes
    // charged, to give back once written; nullopt when refused (closing).
    std::optional<std::size_t> encodeAnswer(const RPCMessage& resp, std::string& frame);
    void onCloseFrame();

    friend struct Sweep;
    // Called by the sweep of the connection's thread a few times a second.
    void tick(std::chrono::steady_clock::time_point now);
    void closeSocket();
    // The end: the table and its wait go, the hub forgets the connection.
    void finish();
    // Runs task on the connection's thread; what escapes it is logged and
    // ends the connection.
    void spawn(boost::asio::awaitable<void> task);

    std::optional<ConnectionSlot> slot_;
    std::shared_ptr<readers::ReaderTable> table_;  // made on the first request
    MemoryBudget::Holder memory_;

    std::vector<std::unique_ptr<Pending>> pending_;  // read ahead; a vector for the reason below
    bool dispatching_ = false;
    bool paused_ = false;
    std::unique_ptr<boost::asio::steady_timer> wake_;  // made on the first pause
    std::string frame_;  // the answer written from the read loop; its memory serves the next
    std::size_t bufferCharged_ = 0;

    // Usually holds one frame; a vector costs nothing until the first frame,
    // where an empty deque already holds a 512-byte block.
    std::vector<Outgoing> queue_;
    std::size_t head_ = 0;
    Outgoing inflight_;
    std::size_t boundedQueued_ = 0;
    std::size_t queuedBytes_ = 0;  // charged to the memory budget
    bool writing_ = false;
    bool closed_ = false;
    bool closing_ = false;       // a close frame went out, or came in
    bool ourClose_ = false;      // the service closed first
    bool badCloseCode_ = false;  // the client's close frame broke RFC 6455

    // Read deadline and pings are kept by one sweep per I/O thread rather than
    // by timers of each connection: an idle connection costs less memory.
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point nextPing_;
    std::chrono::steady_clock::time_point closingDeadline_;
    std::chrono::steady_clock::time_point messageDeadline_;
    bool inMessage_ = false;
    DeviceConnection* sweepPrev_ = nullptr;
    DeviceConnection* sweepNext_ = nullptr;
    struct Sweep* sweep_ = nullptr;
};

}  // namespace corvane::connection
