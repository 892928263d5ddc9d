#include "connection/device_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/background.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "connection/hangup_watch.h"
#include "connection/hub.h"
#include "connection/own_thread.h"
#include "methods/dispatch.h"
#include "methods/session.h"
#include "platform/socket_send.h"

namespace corvane::connection {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using rpc::Decode;
using rpc::RPCMessage;

namespace {

// The first bytes of a connection's buffers are part of what a connection
// costs anyway; only what lies beyond them is charged to the memory budget.
constexpr std::size_t kFreeBytes = 4096;
// How much one read may add to a long message.
constexpr std::size_t kChunk = 64 * 1024;
// What the WebSocket layer reads at first for a new message.
constexpr std::size_t kFirstRead = 1536;

// What a request may take while it is parsed: four times its size, and for
// its first 512 KiB enough for an APDU of any size in any form. An array of
// zeros is the densest: each "0," becomes a 16-byte value, held first on the
// parser's stack, which doubles as it grows, then in the array: up to 36
// bytes a byte of text at the peak.
std::size_t parseAllowance(std::size_t textSize) {
    constexpr std::size_t kDense = 512 * 1024;
    return kFreeBytes + 4 * textSize + 40 * std::min(textSize, kDense);
}

std::size_t chargeable(std::size_t capacity) {
    return capacity > kFreeBytes ? capacity - kFreeBytes : 0;
}

// A request answered at once is parsed into memory of its own that begins in
// a block of its thread's: made for the request and gone with it, so that
// nothing of one request, not even how much memory it took, outlives it.
constexpr std::size_t kArenaMessage = 4096;
struct RequestArena {
    alignas(std::max_align_t) unsigned char buffer[8192];
    std::string frame;  // the answer's, while it is written at once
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
                const Decode d = rpc::decodeRequest(text, req, err, sp, mem);
                asio::post(work.get_executor(), [h, d] { (std::move(*h))(d); });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(ex), std::move(sp));
}

}  // namespace

DeviceConnection::DeviceConnection(WsStream&& ws, std::string id, ConnectionSlot slot,
                                   const Settings& settings, bool ownThread)
    : conn(std::move(ws)),
      deviceID(std::move(id)),
      settings_(settings),
      limits_(settings.limits),
      ownThread_(ownThread),
      thread_(ownThread ? OwnThread::current() : std::weak_ptr<OwnThread>()),
      gate_(ownThread && !thread_.expired() ? thread_.lock()->gate()
                                            : std::make_shared<LoopGate>(conn.get_executor())),
      slot_(std::move(slot)),
      writer_(conn, memory_, [this] {
          closeSocket();
          resume();
      }) {}

void DeviceConnection::start() {
    writer_.setOwner(weak_from_this());
    spawn(ReadPump());
}

DeviceConnection::~DeviceConnection() {
    // A session that ends without closing its socket (its thread stopped
    // under it) is forgotten all the same.
    HangupWatch::forget(hangupWatch_, platform::kNoSocket);
    memoryBudget().leave(memory_);
}

readers::Client& DeviceConnection::client() {
    if (!client_) {
        client_ = methods::makeClient(
            settings_, deviceID, conn.get_executor(),
            // The session is taken on its own thread only: the notifier holds
            // it weakly, whatever thread it is on.
            [weak = weak_from_this(), gate = gate_](std::string frame, bool bounded) {
                gate->post([weak, f = std::move(frame), bounded]() mutable {
                    if (auto self = weak.lock()) self->push(std::move(f), bounded);
                });
            },
            ownThread_, group_);
        // Its lines count in its peer's share of the log, with those of the
        // peer's other connections and requests.
        if (slot_) methods::logQuota(*client_) = slot_->logQuota();
    }
    return *client_;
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
    gate_->post([weak = weak_from_this(), f = std::move(frame), bounded]() mutable {
        if (auto self = weak.lock()) self->push(std::move(f), bounded);
    });
}

void DeviceConnection::push(std::string f, bool bounded) {
    if (!open()) return;
    if (bounded && writer_.bounded() >= limits_.watchQueue) {
        closeWith(1008);
        return;
    }
    if (!memoryBudget().tryTake(memory_, f.size())) {
        closeWith(1013);
        return;
    }
    WriteQueue::Frame o;
    o.charged = f.size();
    o.data = std::move(f);
    o.bounded = bounded;
    writer_.push(std::move(o));
}

bool DeviceConnection::closeWhileBusy(uint16_t code) {
    if (!open() || writer_.writing()) return false;
    const platform::NativeSocket socket = conn.next_layer().next_layer().native_handle();
    const unsigned char frame[4] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                    static_cast<unsigned char>(code & 0xFF)};
    const asio::const_buffer out[1] = {asio::buffer(frame)};
    if (platform::sendNow(socket, out).bytes != sizeof frame) return false;
    // Nothing may follow a close frame: the session's answers, once its call
    // returns, fail to write and it ends.
    platform::shutdownSend(socket);
    life_ = Life::Closing;
    closingDeadline_ = Clock::now() + limits_.closeWrite;
    return true;
}

void DeviceConnection::closeWith(uint16_t code, std::chrono::milliseconds within,
                                 std::string reason) {
    if (!open()) return;
    life_ = Life::Closing;
    closingDeadline_ = Clock::now() + (within.count() > 0 ? within : limits_.closeWrite);
    if (sweepOwner_) sweepOwner_->soon(closingDeadline_);
    WriteQueue::Frame o;
    o.kind = WriteQueue::Frame::Kind::Close;
    o.closeCode = code;
    o.data = std::move(reason);
    writer_.push(std::move(o));
    // A request that is waiting ends now; its answer is not written.
    if (client_) methods::cancelWait(*client_);
    resume();
}

asio::awaitable<error_code> DeviceConnection::writeAnswer(WriteQueue::Frame frame) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this, &frame](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            frame.done = [h](error_code ec) { (std::move(*h))(ec); };
            writer_.push(std::move(frame));
        },
        token);
    co_return ec;
}

std::optional<std::size_t> DeviceConnection::encodeAnswer(const RPCMessage& resp,
                                                          std::string& frame) {
    frame.clear();
    const std::size_t bound = answerBound(resp);
    if (bound <= kFreeBytes) {
        rpc::encodeResponse(resp, frame);
        return 0;
    }
    if (!memoryBudget().tryTake(memory_, bound)) {
        closeWith(1013);
        return std::nullopt;
    }
    rpc::encodeResponse(resp, frame);
    const std::size_t kept = std::min(bound, frame.size());
    memoryBudget().give(memory_, bound - kept);
    return kept;
}

asio::awaitable<bool> DeviceConnection::answer(std::string& frame, std::size_t charged) {
    WriteQueue::Frame f;
    f.data.swap(frame);
    f.charged = charged;
    error_code ec;
    const WriteQueue::Now now = writer_.writeNow(f, ec);
    if (now == WriteQueue::Now::Done) {
        frame.swap(f.data);  // its memory serves the next answer
        co_return true;
    }
    if (now == WriteQueue::Now::Later) {
        auto op = writeAnswer(std::move(f));
        ec = co_await std::move(op);
    }
    if (!ec) co_return true;
    if (life_ != Life::Closed) logf("Failed to send response: {}", ec.message());
    co_return false;
}

asio::awaitable<bool> DeviceConnection::respond(const RPCMessage& resp) {
    std::string frame;
    const auto charged = encodeAnswer(resp, frame);
    if (!charged) co_return false;
    if (co_await answer(frame, *charged)) co_return true;
    finish();
    co_return false;
}

// ---- reading ---------------------------------------------------------------

asio::awaitable<void> DeviceConnection::pause() {
    // A client that has gone cannot take what the session waits to write.
    if (peerGone_) {
        finish();
        co_return;
    }
    paused_ = true;
    if (!wake_) wake_ = std::make_unique<asio::steady_timer>(conn.get_executor());
    wake_->expires_at(Clock::time_point::max());
    const auto since = Clock::now();
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    // Time we were not reading does not count against the client.
    if (deadline_ != Clock::time_point::max()) deadline_ += Clock::now() - since;
}

void DeviceConnection::resume() {
    if (!paused_) return;
    paused_ = false;
    if (sweepOwner_ && open()) sweepOwner_->soon(deadline_);
    wake_->cancel();
}

asio::awaitable<bool> DeviceConnection::takeMemory(std::size_t n, bool finishing) {
    for (;;) {
        auto r = memoryBudget().take(
            memory_, n,
            [weak = weak_from_this(), gate = gate_] {
                gate->post([weak] {
                    if (auto self = weak.lock()) self->resume();
                });
            },
            finishing);
        if (r == MemoryBudget::Take::Ok) co_return true;
        if (r == MemoryBudget::Take::Refused) {
            closeWith(1013);
            co_return false;
        }
        co_await pause();
        if (!open()) co_return false;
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

// Only a client's own close frame with a code that may be received is logged.
void DeviceConnection::readFailed(const error_code& ec) {
    if (ec != websocket::error::closed || life_ != Life::Answering) return;
    const auto& cr = conn.reason();
    if (cr.code != websocket::close_code::going_away &&
        cr.code != websocket::close_code::abnormal) {
        LogQuota::Scope lines(slot_ ? slot_->logQuota() : LogQuota());
        logf("websocket error: {}", closeText(cr));
    }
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
    client();
    if (pending_.empty() && !dispatching_ && buffer.size() <= kArenaMessage)
        return answerAtOnce(buffer);
    return readAhead(buffer);
}

asio::awaitable<bool> DeviceConnection::answerAtOnce(MessageBuffer& buffer) {
    const std::string_view text = buffer.view();
    RequestArena& arena = requestArena;
    std::unique_ptr<Pending> later;
    // The thread's own, as the arena is: an answer written at once leaves its
    // memory here for the next.
    std::string& frame = arena.frame;
    std::optional<std::size_t> charged;
    bool answered = false;
    uint16_t refusal = 0;
    {
        RequestMemory memory(memoryBudget(), memory_, parseAllowance(text.size()), arena.buffer);
        RPCMessage req;
        std::string err;
        const Decode d = rpc::decodeRequest(text, req, err, &memory, &memory);
        if (d == Decode::TooLarge) {
            refusal = memory.ceilingHit() ? 1009 : 1013;
        } else if (d != Decode::Ok) {
            LogQuota::Scope lines(methods::logQuota(*client_));
            logf("Failed to unmarshal message: {}", err);
        } else {
            const methods::MethodRow* row = methods::findMethod(req.Method);
            if (auto now = methods::answerInline(*client_, req, row)) {
                answered = true;
                charged = encodeAnswer(*now, frame);
            } else {
                // It must wait for another thread: into memory of its own.
                later = std::make_unique<Pending>();
                later->memory = std::make_shared<RequestMemory>(memoryBudget(), memory_,
                                                                parseAllowance(text.size()));
                later->req = rpc::withOwnMemory(std::move(req), later->memory.get());
                later->row = row;
            }
        }
    }
    releaseBuffer(buffer);
    if (refusal) {
        closeWith(refusal);
        co_return false;
    }
    if (later) {
        if (beside(*later)) co_return co_await startBeside(std::move(later));
        pending_.push_back(std::move(later));
        startDispatch();
        co_return true;
    }
    if (!answered) co_return true;
    if (!charged) co_return false;
    const bool ok = co_await answer(frame, *charged);
    if (frame.capacity() > kChunk) std::string().swap(frame);  // a long answer's memory goes
    co_return ok;
}

asio::awaitable<bool> DeviceConnection::readAhead(MessageBuffer& buffer) {
    const std::string_view text = buffer.view();
    // A long message takes what parsing it needs first, shedding another's
    // partial message if it must: else partial messages that fill the budget
    // would leave no whole one able to be answered.
    std::size_t reserve = 0;
    if (text.size() > kChunk) {
        reserve = std::min(parseAllowance(text.size()), 2 * text.size());
        if (!co_await takeMemory(reserve, true)) co_return false;
    }
    auto owned = std::make_unique<Pending>();
    Pending& p = *owned;
    p.memory =
        std::make_shared<RequestMemory>(memoryBudget(), memory_, parseAllowance(text.size()));
    RequestMemory* mem = p.memory.get();
    mem->adopt(reserve);
    std::string err;
    Decode d;
    if (text.size() > limits_.largeMessage) {
        auto op = decodeInBackground(conn.get_executor(), text, p.req, err, mem, mem);
        d = co_await std::move(op);
    } else {
        d = rpc::decodeRequest(text, p.req, err, mem, mem);
    }
    mem->giveBackReserve();
    releaseBuffer(buffer);
    if (d == Decode::TooLarge) {
        closeWith(mem->ceilingHit() ? 1009 : 1013);
        co_return false;
    }
    if (d == Decode::Fault) {
        LogQuota::Scope lines(methods::logQuota(*client_));
        logf("Failed to unmarshal message: {}", err);
        co_return true;
    }
    p.row = methods::findMethod(p.req.Method);
    if (methods::turnOf(*client_, p.row) == methods::Turn::OnArrival)
        p.answer = methods::answerInline(*client_, p.req, p.row);
    if (beside(p)) co_return co_await startBeside(std::move(owned));
    pending_.push_back(std::move(owned));
    startDispatch();
    if (pending_.size() >= limits_.readAhead) co_await pause();
    co_return open();
}

void DeviceConnection::startDispatch() {
    if (dispatching_) return;
    dispatching_ = true;
    spawn(dispatch());
}

asio::awaitable<void> DeviceConnection::dispatch() {
    auto self = shared_from_this();
    while (!pending_.empty() && open()) {
        std::unique_ptr<Pending> cur = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (pending_.size() < limits_.readAhead) resume();
        RPCMessage resp;
        if (cur->answer) {
            resp = std::move(*cur->answer);
        } else {
            auto op = methods::HandleRPC(client_, std::move(cur->req), cur->row);
            resp = co_await std::move(op);
        }
        cur.reset();
        if (!open() || !co_await respond(resp)) break;
    }
    dispatching_ = false;
}

bool DeviceConnection::beside(const Pending& p) {
    return methods::turnOf(*client_, p.row) == methods::Turn::Beside;
}

asio::awaitable<bool> DeviceConnection::startBeside(std::unique_ptr<Pending> p) {
    if (besideInFlight_ < limits_.contextCalls) {
        ++besideInFlight_;
        spawn(answerBeside(std::move(p)));
        co_return true;
    }
    // Refused rather than left unread: the read loop keeps reading, so that a
    // cancel still reaches the waits in flight.
    RPCMessage resp =
        methods::responseTo(p->req, methods::tooManyBeside(*p->row, limits_.contextCalls));
    p.reset();
    co_return co_await respond(resp);
}

asio::awaitable<void> DeviceConnection::answerBeside(std::unique_ptr<Pending> p) {
    auto self = shared_from_this();
    RPCMessage resp;
    {
        auto op = methods::HandleRPC(client_, std::move(p->req), p->row);
        resp = co_await std::move(op);
    }
    p.reset();
    --besideInFlight_;
    if (open()) co_await respond(resp);
}

void DeviceConnection::peerGone() {
    peerGone_ = true;
    if (paused_ && life_ != Life::Closed) finish();
}

void DeviceConnection::onCloseFrame() {
    if (!open()) return;  // the answer to our own close frame
    life_ = Life::Answering;
    closingDeadline_ = Clock::now() + limits_.closeWrite;
    if (sweepOwner_) sweepOwner_->soon(closingDeadline_);
    const auto& cr = conn.reason();
    if (cr.code == websocket::close_code::none) {
        conn.next_layer().replaceCloseAnswer("");
    } else if (cr.code >= 5000) {
        life_ = Life::AnsweringBadly;
        conn.next_layer().replaceCloseAnswer(std::string("\x03\xEA", 2));
    }
}

asio::awaitable<void> DeviceConnection::ReadPump() {
    auto self = shared_from_this();
    const auto now = Clock::now();
    deadline_ = now + limits_.readDeadline;
    nextPing_ = now + limits_.pingInterval;
    sweepOwner_ = &Sweep::of(conn.get_executor(), limits_);
    sweepOwner_->add(this);
    memory_.shed = [weak = weak_from_this(), gate = gate_] {
        gate->post([weak] {
            if (auto self = weak.lock()) self->closeWith(1013);
        });
    };
    memoryBudget().enrol(memory_);
    hangupWatch_ =
        HangupWatch::watch(conn.next_layer().next_layer().native_handle(), weak_from_this(),
                           ownThread_ ? OwnThread::current() : std::weak_ptr<OwnThread>());
    conn.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong)
            deadline_ = Clock::now() + limits_.readDeadline;
        else if (kind == websocket::frame_type::close)
            onCloseFrame();
    });

    // The loop awaits its reads itself, so that an idle connection holds no
    // coroutine frame but this one.
    MessageBuffer buffer(limits_.maxMessage);
    while (open()) {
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
                messageDeadline_ = Clock::now() + limits_.messageDeadline;
                sweepOwner_->soon(messageDeadline_);
            }
            continue;
        }
        inMessage_ = false;
        if (!co_await takeMessage(buffer)) break;
    }
    releaseBuffer(buffer);
    buffer.release();
    // A close of our own ends when the client answers it, or at its deadline.
    if (life_ == Life::Closing && writer_.writing()) co_await pause();
    finish();
}

// ---- keep-alive and the end -------------------------------------------------

// The read deadline moves only with pongs; time the read loop was not reading
// (its queue full) does not count against it. A deadline that has ended the
// connection is not kept any longer.
void DeviceConnection::tick(Clock::time_point now) {
    constexpr auto never = Clock::time_point::max();
    if (life_ == Life::Closed) return;
    if (!open()) {
        if (now >= closingDeadline_) {
            closingDeadline_ = never;
            closeSocket();
            resume();
        }
        return;
    }
    if (now >= nextPing_) {
        nextPing_ += limits_.pingInterval;
        WriteQueue::Frame o;
        o.kind = WriteQueue::Frame::Kind::Ping;
        writer_.push(std::move(o));
    }
    if ((inMessage_ && now >= messageDeadline_) || (!paused_ && now >= deadline_)) {
        deadline_ = messageDeadline_ = nextPing_ = never;
        closeSocket();
    }
}

Clock::time_point DeviceConnection::nextDeadline() const {
    if (life_ == Life::Closed) return Clock::time_point::max();
    if (!open()) return closingDeadline_;
    Clock::time_point t = nextPing_;
    if (inMessage_) t = std::min(t, messageDeadline_);
    if (!paused_) t = std::min(t, deadline_);
    return t;
}

void DeviceConnection::closeSocket() {
    error_code ec;
    auto& sock = conn.next_layer().next_layer();
    // Before the descriptor's number can be another connection's.
    HangupWatch::forget(hangupWatch_, sock.native_handle());
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

void DeviceConnection::finish() {
    if (life_ == Life::Closed) return;
    life_ = Life::Closed;
    if (sweepOwner_) sweepOwner_->remove(this);
    if (client_) methods::closeClient(*client_);
    pending_.clear();
    resume();
    writer_.drop();
    memoryBudget().give(memory_, bufferCharged_);
    bufferCharged_ = 0;
    memoryBudget().leave(memory_);
    hub.remove(shared_from_this());
    closeSocket();
    slot_.reset();
}

}  // namespace corvane::connection
