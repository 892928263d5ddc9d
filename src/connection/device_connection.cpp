#include "connection/device_connection.h"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "common/background.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "connection/hub.h"
#include "readers/methods.h"
#include "readers/reader_table.h"

namespace corvane::connection {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The first bytes of a connection's buffers are part of what a connection
// costs anyway; only what lies beyond them is charged to the memory budget.
constexpr std::size_t kFreeBytes = 4096;
// How much one read may add to a long message.
constexpr std::size_t kChunk = 64 * 1024;
// What the WebSocket layer reads at first for a new message.
constexpr std::size_t kFirstRead = 1536;

std::size_t chargeable(std::size_t capacity) {
    return capacity > kFreeBytes ? capacity - kFreeBytes : 0;
}

std::string closeText(const websocket::close_reason& cr) {
    unsigned code = cr.code == websocket::close_code::none ? 1005u : static_cast<unsigned>(cr.code);
    const char* label = nullptr;
    switch (code) {
        case 1000:
            label = "(normal)";
            break;
        case 1002:
            label = "(protocol error)";
            break;
        case 1003:
            label = "(unsupported data)";
            break;
        case 1005:
            label = "(no status)";
            break;
        case 1007:
            label = "(invalid payload data)";
            break;
        case 1008:
            label = "(policy violation)";
            break;
        case 1009:
            label = "(message too big)";
            break;
        case 1010:
            label = "(mandatory extension missing)";
            break;
        case 1011:
            label = "(internal server error)";
            break;
        default:
            break;
    }
    std::string text = fmt::format("websocket: close {}", code);
    if (label) {
        text.push_back(' ');
        text += label;
    }
    if (!cr.reason.empty()) {
        text += ": ";
        text += logfmt::escaped(std::string_view(cr.reason.data(), cr.reason.size()));
    }
    return text;
}

// A request answered at once is parsed into memory of its thread's own, which
// is taken back after the answer: nothing of the request outlives it.
constexpr std::size_t kArenaMessage = 4096;
struct RequestArena {
    unsigned char buffer[8192];
    bj::monotonic_resource memory{buffer, sizeof buffer};
};
thread_local RequestArena requestArena;

// At most how long an answer's frame can get: every escaped character of a
// text takes six bytes.
std::size_t answerBound(const RPCMessage& resp) {
    std::size_t n = 64 + 6 * (resp.ID.size() + resp.Error.size());
    if (resp.Result && resp.Result->is_string()) n += 6 * resp.Result->get_string().size();
    return n;
}

// Decodes on a background thread and resumes on ex. A plain function, not a
// coroutine: everything the call needs travels as arguments of the operation.
auto decodeInBackground(asio::any_io_executor ex, std::string_view text, RPCMessage& req,
                        std::string& err, bj::storage_ptr sp, RequestMemory* mem) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Decode)>(
        [text, &req, &err, mem](auto handler, asio::any_io_executor ex, bj::storage_ptr sp) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            runInBackground([text, &req, &err, mem, work = asio::make_work_guard(ex), h,
                             sp = std::move(sp)]() mutable {
                const Decode d = decodeRequest(text, req, err, sp, mem);
                asio::post(work.get_executor(), [h, d] { (std::move(*h))(d); });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(ex), std::move(sp));
}

}  // namespace

// One per I/O thread (a service of its io_context, gone with it): walks the
// live connections of that thread, sends their pings and ends those whose
// deadlines have passed. Everything here runs on that thread, so it needs no
// lock. The timer runs only while the thread has connections.
struct Sweep : asio::execution_context::service {
    using key_type = Sweep;
    static inline asio::execution_context::id id;

    explicit Sweep(asio::execution_context& ctx)
        : asio::execution_context::service(ctx),
          timer(static_cast<asio::io_context&>(ctx).get_executor()) {}
    void shutdown() override { head = nullptr; }

    asio::steady_timer timer;
    DeviceConnection* head = nullptr;
    bool running = false;

    // Fine enough for the shortest limit, at most four times a second.
    static std::chrono::milliseconds tickInterval() {
        const Limits& l = limits();
        auto shortest = std::min({l.readDeadline, l.pingInterval, l.closeWrite, l.messageDeadline});
        return std::clamp(shortest / 4, std::chrono::milliseconds(5),
                          std::chrono::milliseconds(250));
    }

    void add(DeviceConnection* d) {
        d->sweepNext_ = head;
        if (head) head->sweepPrev_ = d;
        head = d;
        if (!running) {
            running = true;
            arm();
        }
    }
    void remove(DeviceConnection* d) {
        if (d->sweepPrev_)
            d->sweepPrev_->sweepNext_ = d->sweepNext_;
        else if (head == d)
            head = d->sweepNext_;
        if (d->sweepNext_) d->sweepNext_->sweepPrev_ = d->sweepPrev_;
        d->sweepPrev_ = d->sweepNext_ = nullptr;
    }
    void arm() {
        timer.expires_after(tickInterval());
        timer.async_wait([this](error_code ec) {
            if (ec) return;
            const auto now = Clock::now();
            for (DeviceConnection* d = head; d;) {
                DeviceConnection* next = d->sweepNext_;  // tick may take d off the list
                d->tick(now);
                d = next;
            }
            if (head)
                arm();
            else
                running = false;
        });
    }

    // The sweep of the thread that runs ex.
    static Sweep* of(const asio::any_io_executor& ex) {
        return &asio::use_service<Sweep>(asio::query(ex, asio::execution::context));
    }
};

DeviceConnection::DeviceConnection(WsStream&& ws, std::string id, ConnectionSlot slot)
    : conn(std::move(ws)), deviceID(std::move(id)), slot_(std::move(slot)) {}

void DeviceConnection::start() {
    spawn(ReadPump());
}

DeviceConnection::~DeviceConnection() {
    memoryBudget().leave(memory_);
}

readers::ReaderTable& DeviceConnection::table() {
    if (!table_) {
        table_ = readers::makeTable(deviceID, conn.get_executor(),
                                    [weak = weak_from_this()](std::string frame, bool bounded) {
                                        if (auto self = weak.lock())
                                            self->send(std::move(frame), bounded);
                                    });
    }
    return *table_;
}

void DeviceConnection::spawn(asio::awaitable<void> task) {
    asio::co_spawn(
        conn.get_executor(), std::move(task), [weak = weak_from_this()](std::exception_ptr e) {
            if (!e) return;
            auto self = weak.lock();
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logf("[{}] Connection failed: {}", self ? self->deviceID : "?", ex.what());
            }
            if (self) self->finish();
        });
}

// ---- writing ---------------------------------------------------------------

void DeviceConnection::send(std::string frame, bool bounded) {
    asio::post(conn.get_executor(),
               [self = shared_from_this(), f = std::move(frame), bounded]() mutable {
                   if (self->closed_ || self->closing_) return;
                   if (bounded && self->boundedQueued_ >= limits().watchQueue) {
                       self->closeWith(1008);
                       return;
                   }
                   if (!memoryBudget().tryTake(self->memory_, f.size())) {
                       self->closeWith(1013);
                       return;
                   }
                   self->queuedBytes_ += f.size();
                   if (bounded) ++self->boundedQueued_;
                   Outgoing o;
                   o.data = std::move(f);
                   o.bounded = bounded;
                   self->enqueue(std::move(o));
               });
}

void DeviceConnection::closeWith(uint16_t code, std::chrono::milliseconds within) {
    if (closed_ || closing_) return;
    closing_ = true;
    closingDeadline_ = Clock::now() + (within.count() > 0 ? within : limits().closeWrite);
    Outgoing o;
    o.kind = Outgoing::Kind::Close;
    o.closeCode = code;
    enqueue(std::move(o));
    ourClose_ = true;
    // A request that is waiting ends now; its answer is not written.
    if (table_) table_->cancelWait();
    resume();
}

void DeviceConnection::enqueue(Outgoing o) {
    if (closed_) {
        if (o.done) o.done(asio::error::operation_aborted);
        return;
    }
    queue_.push_back(std::move(o));
    if (!writing_) writeNext();
}

void DeviceConnection::writeNext() {
    writing_ = true;
    // The frame in flight leaves the queue, so that queueing more never moves it.
    inflight_ = std::move(queue_[head_++]);
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    auto done = [self = shared_from_this()](error_code ec, std::size_t) {
        Outgoing& o = self->inflight_;
        auto finished = std::move(o.done);
        if (!o.data.empty() && !finished) {
            memoryBudget().give(self->memory_, o.data.size());
            self->queuedBytes_ -= o.data.size();
        }
        if (o.bounded) --self->boundedQueued_;
        const bool wasClose = o.kind == Outgoing::Kind::Close;
        o = Outgoing{};
        if (wasClose) {
            self->closeSocket();
            self->resume();
        }
        self->writeNextOrIdle();
        if (finished) finished(ec);
    };
    switch (inflight_.kind) {
        case Outgoing::Kind::Ping:
            conn.async_ping({}, [done](error_code ec) mutable { done(ec, 0); });
            break;
        case Outgoing::Kind::Close: {
            // The close frame alone: the read loop sees the client's answer,
            // or the sweep ends the connection when none comes.
            conn.async_close(websocket::close_reason(inflight_.closeCode),
                             [done](error_code ec) mutable { done(ec, 0); });
            break;
        }
        case Outgoing::Kind::Text:
            conn.text(true);
            conn.async_write(asio::buffer(inflight_.data), std::move(done));
            break;
    }
}

// A write is over: the next queued frame goes out, or the writer is idle.
void DeviceConnection::writeNextOrIdle() {
    if (head_ < queue_.size() && !closed_)
        writeNext();
    else
        writing_ = false;
}

asio::awaitable<error_code> DeviceConnection::sendAndWait(std::string frame) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this, &frame](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            Outgoing o;
            o.data = std::move(frame);
            o.done = [h](error_code ec) { (std::move(*h))(ec); };
            enqueue(std::move(o));
        },
        token);
    co_return ec;
}

// With nothing else being written the answer goes out at once, as from a bare
// echo; otherwise it queues behind the frame in flight.
asio::awaitable<error_code> DeviceConnection::writeAnswer(std::string& frame) {
    if (writing_ || closed_) {
        auto op = sendAndWait(std::move(frame));
        co_return co_await std::move(op);
    }
    writing_ = true;
    conn.text(true);
    auto [ec, n] =
        co_await conn.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    writeNextOrIdle();
    co_return ec;
}

std::optional<std::size_t> DeviceConnection::encodeAnswer(const RPCMessage& resp,
                                                          std::string& frame) {
    frame.clear();
    const std::size_t bound = answerBound(resp);
    if (bound <= kFreeBytes) {
        encodeResponse(resp, frame);
        return 0;
    }
    if (!memoryBudget().tryTake(memory_, bound)) {
        closeWith(1013);
        return std::nullopt;
    }
    encodeResponse(resp, frame);
    const std::size_t kept = std::min(bound, frame.size());
    memoryBudget().give(memory_, bound - kept);
    return kept;
}

// ---- reading ---------------------------------------------------------------

asio::awaitable<void> DeviceConnection::pause() {
    paused_ = true;
    if (!wake_) wake_ = std::make_unique<asio::steady_timer>(conn.get_executor());
    wake_->expires_at(Clock::time_point::max());
    const auto since = Clock::now();
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    // Time we were not reading does not count against the client.
    deadline_ += Clock::now() - since;
}

void DeviceConnection::resume() {
    if (!paused_) return;
    paused_ = false;
    wake_->cancel();
}

asio::awaitable<bool> DeviceConnection::takeMemory(std::size_t n) {
    for (;;) {
        auto r =
            memoryBudget().take(memory_, n, [weak = weak_from_this(), ex = conn.get_executor()] {
                asio::post(ex, [weak] {
                    if (auto self = weak.lock()) self->resume();
                });
            });
        if (r == MemoryBudget::Take::Ok) co_return true;
        if (r == MemoryBudget::Take::Refused) {
            closeWith(1013);
            co_return false;
        }
        co_await pause();
        if (closed_ || closing_) co_return false;
    }
}

// What the next read may add: a first look at a new message, or a chunk of a
// long one; and what growing the buffer for it would charge the budget.
std::size_t DeviceConnection::nextRead(const MessageBuffer& buffer, std::size_t& charge) const {
    std::size_t limit = inMessage_ ? kChunk : kFirstRead;
    limit = std::max<std::size_t>(1, std::min(limit, buffer.max_size() - buffer.size()));
    const std::size_t cap = buffer.capacityFor(limit);
    charge = cap > buffer.capacity() ? chargeable(cap) - chargeable(buffer.capacity()) : 0;
    return limit;
}

void DeviceConnection::readFailed(const error_code& ec) {
    if (ec != websocket::error::closed || closed_ || ourClose_ || badCloseCode_) return;
    const auto& cr = conn.reason();
    if (cr.code != websocket::close_code::going_away && cr.code != websocket::close_code::abnormal)
        logf("websocket error: {}", closeText(cr));
}

void DeviceConnection::releaseBuffer(MessageBuffer& buffer) {
    buffer.consume(buffer.size());
    if (buffer.capacity() > kChunk) {
        buffer.release();
        memoryBudget().give(memory_, bufferCharged_);
        bufferCharged_ = 0;
    }
}

asio::awaitable<bool> DeviceConnection::takeMessage(MessageBuffer& buffer) {
    const std::string_view text = buffer.view();
    readers::ReaderTable& t = table();

    if (pending_.empty() && !dispatching_ && text.size() <= kArenaMessage) {
        // The usual request: parsed into the thread's arena and, when its row
        // runs inline, answered at once.
        RequestArena& arena = requestArena;
        std::unique_ptr<Pending> later;
        std::optional<std::size_t> charged;
        bool answered = false;
        {
            RPCMessage req;
            std::string err;
            const Decode d = decodeRequest(text, req, err, &arena.memory);
            if (d != Decode::Ok) {
                logf("Failed to unmarshal message: {}", err);
            } else {
                const readers::MethodRow* row = readers::findMethod(req.Method);
                if (auto answer = readers::answerInline(t, req, row)) {
                    charged = encodeAnswer(*answer, frame_);
                    if (!charged) {
                        arena.memory.release();
                        releaseBuffer(buffer);
                        co_return false;
                    }
                    answered = true;
                } else {
                    later = std::make_unique<Pending>();
                    later->memory = std::make_shared<RequestMemory>(memoryBudget(), memory_,
                                                                    kFreeBytes + 4 * text.size());
                    later->req = withOwnMemory(std::move(req), later->memory.get());
                    later->row = row;
                }
            }
        }
        arena.memory.release();
        releaseBuffer(buffer);
        if (later) {
            pending_.push_back(std::move(later));
            startDispatch();
            co_return true;
        }
        if (!answered) co_return true;
        const error_code wec = co_await writeAnswer(frame_);
        memoryBudget().give(memory_, *charged);
        if (frame_.capacity() > kChunk) std::string().swap(frame_);
        if (wec) {
            if (!closed_) logf("Failed to send response: {}", wec.message());
            co_return false;
        }
        co_return true;
    }

    // Read ahead, or a long message: parsed into memory of its own (off this
    // thread when it is long) and answered in turn.
    auto owned = std::make_unique<Pending>();
    Pending& p = *owned;
    p.memory =
        std::make_shared<RequestMemory>(memoryBudget(), memory_, kFreeBytes + 4 * text.size());
    RequestMemory* mem = p.memory.get();
    std::string err;
    Decode d;
    if (text.size() > limits().largeMessage) {
        auto op = decodeInBackground(conn.get_executor(), text, p.req, err, mem, mem);
        d = co_await std::move(op);
    } else {
        d = decodeRequest(text, p.req, err, mem, mem);
    }
    releaseBuffer(buffer);
    if (d == Decode::TooLarge) {
        closeWith(mem->ceilingHit() ? 1009 : 1013);
        co_return false;
    }
    if (d == Decode::Fault) {
        logf("Failed to unmarshal message: {}", err);
        co_return true;
    }
    p.row = readers::findMethod(p.req.Method);
    if (p.row && p.row->runs == readers::Runs::OnArrival)
        p.answer = readers::answerInline(t, p.req, p.row);
    pending_.push_back(std::move(owned));
    startDispatch();
    if (pending_.size() >= limits().readAhead) co_await pause();
    co_return !closed_ && !closing_;
}

void DeviceConnection::startDispatch() {
    if (dispatching_) return;
    dispatching_ = true;
    spawn(dispatch());
}

asio::awaitable<void> DeviceConnection::dispatch() {
    auto self = shared_from_this();
    while (!pending_.empty() && !closed_ && !closing_) {
        std::unique_ptr<Pending> cur = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (pending_.size() < limits().readAhead) resume();
        RPCMessage resp;
        if (cur->answer) {
            resp = std::move(*cur->answer);
        } else {
            auto op = readers::HandleRPC(table_, std::move(cur->req), cur->row);
            resp = co_await std::move(op);
        }
        cur.reset();
        if (closed_ || closing_) break;
        std::string frame;
        const auto charged = encodeAnswer(resp, frame);
        if (!charged) break;
        auto op = sendAndWait(std::move(frame));
        const error_code ec = co_await std::move(op);
        memoryBudget().give(memory_, *charged);
        if (ec) {
            if (!closed_) logf("Failed to send response: {}", ec.message());
            finish();
            break;
        }
    }
    dispatching_ = false;
}

void DeviceConnection::onCloseFrame() {
    if (closing_) return;  // the answer to our own close frame
    closing_ = true;
    closingDeadline_ = Clock::now() + limits().closeWrite;
    const auto& cr = conn.reason();
    if (cr.code == websocket::close_code::none) {
        conn.next_layer().replaceCloseAnswer("");
    } else if (cr.code >= 5000) {
        badCloseCode_ = true;
        conn.next_layer().replaceCloseAnswer(std::string("\x03\xEA", 2));
    }
}

asio::awaitable<void> DeviceConnection::ReadPump() {
    auto self = shared_from_this();
    const auto now = Clock::now();
    deadline_ = now + limits().readDeadline;
    nextPing_ = now + limits().pingInterval;
    sweep_ = Sweep::of(conn.get_executor());
    sweep_->add(this);
    memory_.shed = [weak = weak_from_this(), ex = conn.get_executor()] {
        asio::post(ex, [weak] {
            if (auto self = weak.lock()) self->closeWith(1013);
        });
    };
    memoryBudget().enrol(memory_);
    conn.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong)
            deadline_ = Clock::now() + limits().readDeadline;
        else if (kind == websocket::frame_type::close)
            onCloseFrame();
    });

    // The loop awaits its reads itself, so that an idle connection holds no
    // coroutine frame but this one.
    MessageBuffer buffer(limits().maxMessage);
    while (!closed_ && !closing_) {
        std::size_t charge = 0;
        const std::size_t limit = nextRead(buffer, charge);
        if (charge) {
            if (!co_await takeMemory(charge)) break;
            bufferCharged_ += charge;
        }
        buffer.grow(buffer.capacityFor(limit));
        auto [ec, n] =
            co_await conn.async_read_some(buffer, limit, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            readFailed(ec);
            break;
        }
        if (!conn.is_message_done()) {
            if (!inMessage_) {
                inMessage_ = true;
                messageDeadline_ = Clock::now() + limits().messageDeadline;
            }
            continue;
        }
        inMessage_ = false;
        if (!co_await takeMessage(buffer)) break;
    }
    releaseBuffer(buffer);
    buffer.release();
    // A close of our own ends when the client answers it, or at its deadline.
    if (ourClose_ && !closed_ && writing_) co_await pause();
    finish();
}

// ---- keep-alive and the end -------------------------------------------------

// The read deadline moves only with pongs; time the read loop was not reading
// (its queue full) does not count against it.
void DeviceConnection::tick(Clock::time_point now) {
    if (closed_) return;
    if (closing_) {
        if (now >= closingDeadline_) {
            closeSocket();
            resume();
        }
        return;
    }
    if (now >= nextPing_) {
        nextPing_ += limits().pingInterval;
        Outgoing o;
        o.kind = Outgoing::Kind::Ping;
        enqueue(std::move(o));
    }
    if ((inMessage_ && now >= messageDeadline_) || (!paused_ && now >= deadline_)) closeSocket();
}

void DeviceConnection::closeSocket() {
    error_code ec;
    auto& sock = conn.next_layer().next_layer().socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

void DeviceConnection::finish() {
    if (closed_) return;
    closed_ = true;
    if (sweep_) sweep_->remove(this);
    if (table_) table_->close();
    pending_.clear();
    resume();
    for (std::size_t i = head_; i < queue_.size(); ++i) {
        Outgoing& o = queue_[i];
        if (o.done) {
            o.done(asio::error::operation_aborted);
        } else if (!o.data.empty()) {
            memoryBudget().give(memory_, o.data.size());
            queuedBytes_ -= o.data.size();
        }
    }
    queue_.clear();
    head_ = 0;
    memoryBudget().give(memory_, bufferCharged_);
    bufferCharged_ = 0;
    memoryBudget().leave(memory_);
    hub.unregisterDevice(shared_from_this());
    closeSocket();
    slot_.reset();
}

}  // namespace corvane::connection
