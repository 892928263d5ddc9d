#pragma once
// The one write path of a session: answers, notifications, pings and the
// close frame go out in the order they were queued, one frame in flight; a
// frame queued while nothing is being written goes out at once. Each frame
// may carry a share of the memory budget, given back once it is written or
// dropped, and a completion for whoever waits for it (the answers).
//
// A text frame that finds nothing queued is first offered to the socket
// as it is, without waiting (writeNow): a request's answer then costs one
// send and no completion to run later. What the socket does not take at
// once goes through the queue, the frame's rest as raw bytes behind nothing.
//
// Threads: the session's I/O thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "common/memory_budget.h"
#include "connection/ws_transport.h"

namespace corvane::connection {

using WsStream = boost::beast::websocket::stream<WsTransport>;

class WriteQueue {
public:
    struct Frame {
        // Raw: the rest of a text frame writeNow began.
        enum class Kind : uint8_t { Text, Ping, Close, Raw } kind = Kind::Text;
        std::string data;         // a close frame's: its reason
        bool bounded = false;     // counts against the session's bound of events
        uint16_t closeCode = 0;   // of a close frame
        std::size_t charged = 0;  // of the memory budget
        std::function<void(boost::system::error_code)> done;
    };

    // onCloseWritten runs once the close frame is out.
    WriteQueue(WsStream& ws, MemoryBudget::Holder& memory, std::function<void()> onCloseWritten);
    // What every write in flight holds (the session), set before the first.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    void push(Frame f);
    bool writing() const { return writing_; }

    // Offers a text frame to the socket at once when nothing is queued or
    // being written. Done: it is all out (its share of the budget given
    // back). Failed: the socket refused it (ec). Otherwise (Later) nothing
    // could be written now, or only a part: f, or what is left of it,
    // should be pushed.
    enum class Now { Done, Failed, Later };
    Now writeNow(Frame& f, boost::system::error_code& ec);
    // Bounded frames queued or in flight.
    std::size_t bounded() const { return bounded_; }
    // The session has ended: what is queued is dropped (its waiters told
    // operation_aborted), and nothing more is written.
    void drop();

private:
    void writeNext();
    void written(boost::system::error_code ec);

    WsStream& ws_;
    MemoryBudget::Holder& memory_;
    std::weak_ptr<void> owner_;
    std::function<void()> onCloseWritten_;
    // Usually holds one frame; a vector costs nothing until the first frame,
    // where an empty deque already holds a 512-byte block.
    std::vector<Frame> queue_;
    std::size_t head_ = 0;
    Frame inflight_;
    bool writing_ = false;
    bool dropped_ = false;
    std::size_t bounded_ = 0;
};

}  // namespace corvane::connection
