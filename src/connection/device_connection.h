#pragma once
// One admitted WebSocket client: the session. It reads requests ahead of the
// one being answered (a few, then it stops reading until they are answered),
// answers them strictly in order (but for the calls of its PC/SC contexts,
// which are answered as they end: see beside()), writes one frame at a time
// from one queue,
// keeps the read deadline and the pings, and closes. It knows nothing of
// readers: the connection's client (readers::Client, opaque here) is made,
// asked how each request runs and closed through the method table
// (methods/session.h).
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

#include "common/connection_slots.h"
#include "common/memory_budget.h"
#include "common/settings.h"
#include "connection/hangup_watch.h"
#include "connection/message_buffer.h"
#include "connection/own_thread.h"
#include "connection/sweep.h"
#include "connection/write_queue.h"
#include "connection/ws_transport.h"
#include "rpc/message.h"

namespace corvane::readers {
struct Client;
}
namespace corvane::methods {
struct MethodRow;
}

namespace corvane::connection {

struct DeviceConnection : std::enable_shared_from_this<DeviceConnection> {
    // ownThread: the connection's thread is its own (OwnThread), and makes
    // its PC/SC calls.
    DeviceConnection(WsStream&& ws, std::string id, ConnectionSlot slot, const Settings& settings,
                     bool ownThread = false);
    ~DeviceConnection();

    WsStream conn;
    const std::string deviceID;

    // Starts the read loop on the connection's thread.
    void start();
    // The read loop; returns when the connection has ended.
    boost::asio::awaitable<void> ReadPump();

    // Queues one notification frame; safe from any thread. A frame for a
    // closing connection is dropped quietly. A bounded frame (reader events)
    // counts against a queue bound: a client that lets too many of them pile
    // up is closed with 1008.
    void send(std::string frame, bool bounded = false);

    // Ends the connection with a close frame carrying code (and reason, at
    // most 123 bytes); on the connection's thread. The client's answer is
    // waited for `within` at most (the close write limit by default).
    void closeWith(uint16_t code, std::chrono::milliseconds within = std::chrono::milliseconds(0),
                   std::string reason = {});

    // The client's end of the socket has closed (from the hang-up watch, on
    // the connection's thread). A session that is not reading ends now; one
    // that reads sees the end in its turn, after what came before it.
    void peerGone();

    // The way into the session's thread from others (see LoopGate), and
    // the thread when it is the connection's own.
    const std::shared_ptr<LoopGate>& gate() const { return gate_; }
    const std::weak_ptr<OwnThread>& ownThread() const { return thread_; }
    // The origin group it was admitted in (the hub sets it, before start()).
    void setGroup(std::string group) { group_ = std::move(group); }
    // From another thread, within OwnThread::whileBusy (its thread is in a
    // card call and does not touch the session meanwhile): the close frame
    // with code goes out now, written on the socket here, unless a frame is
    // being written or the session is closing already; nothing is written
    // after it. The service's stop, for sessions whose call would outlast it.
    bool closeWhileBusy(uint16_t code);

private:
    friend class Sweep;
    // From the sweep of the connection's thread, a few times a second: pings
    // and deadlines.
    void tick(std::chrono::steady_clock::time_point now);
    // When the sweep must look at this session again.
    std::chrono::steady_clock::time_point nextDeadline() const;
    SweepLink sweep_;

    // send()'s frame, on the connection's thread.
    void push(std::string frame, bool bounded);

    // The one lifecycle of a session.
    enum class Life : uint8_t {
        Open,            // reading and answering
        Closing,         // our close frame is queued or out; the answer is awaited
        Answering,       // the client's close frame came; ours answers it
        AnsweringBadly,  // the client's close code may not be received; 1002 answers it
        Closed,          // unregistered, the socket closed
    };
    bool open() const { return life_ == Life::Open; }

    // Queues an answer and resumes once it is written (or dropped).
    boost::asio::awaitable<boost::system::error_code> writeAnswer(WriteQueue::Frame frame);
    // Encodes an answer, charging its frame to the memory budget: the bytes
    // charged; nullopt when refused (the connection is then closing with 1013).
    std::optional<std::size_t> encodeAnswer(const rpc::RPCMessage& resp, std::string& frame);
    // Writes an encoded answer; false (logged) when the write failed.
    // frame's memory may be taken.
    boost::asio::awaitable<bool> answer(std::string& frame, std::size_t charged);
    // Encodes and writes an answer; false when the connection ends (closing
    // for memory, or finished after a failed write).
    boost::asio::awaitable<bool> respond(const rpc::RPCMessage& resp);

    // A request read ahead, with the memory it was parsed into (which must
    // outlive it: declared first, it goes last). Held by pointer and never
    // assigned: the request's JSON values live in its memory, and assigning a
    // JSON container from one in other memory copies it into the old one,
    // which goes with the request it belonged to.
    struct Pending {
        Pending() = default;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        std::shared_ptr<RequestMemory> memory;  // first: outlives the values in it
        rpc::RPCMessage req;
        const methods::MethodRow* row = nullptr;
        std::optional<rpc::RPCMessage> answer;  // answered on arrival
    };

    readers::Client& client();
    std::size_t nextRead(const MessageBuffer& buffer, std::size_t& charge) const;
    void readFailed(const boost::system::error_code& ec);
    // Decodes the message in buffer and answers it or queues it; false when
    // the connection ends.
    boost::asio::awaitable<bool> takeMessage(MessageBuffer& buffer);
    // The usual request, alone and short: parsed into the thread's arena and,
    // when it needs no other thread, answered at once.
    boost::asio::awaitable<bool> answerAtOnce(MessageBuffer& buffer);
    // A request read ahead, or a long one: parsed into memory of its own (off
    // this thread when it is long) and answered in turn.
    boost::asio::awaitable<bool> readAhead(MessageBuffer& buffer);
    void releaseBuffer(MessageBuffer& buffer);
    void startDispatch();
    boost::asio::awaitable<void> dispatch();
    // A call on one of the connection's PC/SC contexts that runs on that
    // context's thread: it is started as soon as it is read, beside the
    // requests answered in order and beside the calls of other contexts,
    // and answered when it ends. A context's thread takes its calls in the
    // order they came, so the calls of one context keep their order.
    bool beside(const Pending& p);
    // Starts it, or refuses it when the connection has as many in flight as
    // it may; false when the connection ends.
    boost::asio::awaitable<bool> startBeside(std::unique_ptr<Pending> p);
    boost::asio::awaitable<void> answerBeside(std::unique_ptr<Pending> p);
    // The read loop waits (its queue full, memory short, its close going out)
    // until resume().
    boost::asio::awaitable<void> pause();
    void resume();
    // Takes n bytes of the memory budget, waiting while others shed theirs;
    // false when refused (the connection is then closing with 1013).
    boost::asio::awaitable<bool> takeMemory(std::size_t n, bool finishing = false);
    void onCloseFrame();

    void closeSocket();
    // The end: the client and its wait go, the hub forgets the connection.
    void finish();
    // Runs task on the connection's thread; what escapes it is logged and
    // ends the connection.
    void spawn(boost::asio::awaitable<void> task);

    const Settings& settings_;
    const Limits& limits_;
    const bool ownThread_;
    const std::weak_ptr<OwnThread> thread_;
    const std::shared_ptr<LoopGate> gate_;
    std::string group_;
    Life life_ = Life::Open;
    std::optional<ConnectionSlot> slot_;
    std::shared_ptr<readers::Client> client_;  // made on the first request
    MemoryBudget::Holder memory_;

    std::vector<std::unique_ptr<Pending>> pending_;  // read ahead; a vector for the reason above
    bool dispatching_ = false;
    std::size_t besideInFlight_ = 0;  // calls started by startBeside, not yet answered
    bool paused_ = false;
    std::unique_ptr<boost::asio::steady_timer> wake_;  // made on the first pause
    std::size_t bufferCharged_ = 0;

    WriteQueue writer_;

    // Read deadline and pings, kept by the sweep of the connection's thread.
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point nextPing_;
    std::chrono::steady_clock::time_point closingDeadline_;
    std::chrono::steady_clock::time_point messageDeadline_;
    bool inMessage_ = false;
    Sweep* sweepOwner_ = nullptr;

    HangupWatch::Ticket hangupWatch_;
    bool peerGone_ = false;
};

}  // namespace corvane::connection
