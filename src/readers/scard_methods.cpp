// The SCard methods that run as their rows say: each one's check of its
// arguments, its PC/SC work on its context's thread, its row and its entry
// point. Those that make or end a context, and SCardCancel, are scard.cpp's.
#include "readers/scard_methods.h"

#include <memory>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "common/codec.h"
#include "common/logfmt.h"
#include "readers/control_codes.h"
#include "readers/scard.h"
#include "rpc/args.h"

namespace corvane::readers::scard {

namespace {

// The handle of argument 2, which choose() found the context's.
ScardHandle* handleOf(ScardContext& ctx, const RPCMessage& msg) {
    auto it = ctx.handles.find(*rpc::u32Arg(msg, 1));
    return it == ctx.handles.end() ? nullptr : &it->second;
}

bj::value noHandle(ScardContext& ctx, const RPCMessage& msg) {
    return refused({SCARD_E_INVALID_HANDLE,
                    fmt::format("No handle {} on context {}", *rpc::u32Arg(msg, 1), ctx.id)});
}

// Runs op on the handle of argument 2.
template <class Op>
bj::value onHandle(ScardContext& ctx, const RPCMessage& msg, Op op) {
    ScardHandle* h = handleOf(ctx, msg);
    return h ? op(*h, *rpc::u32Arg(msg, 1)) : noHandle(ctx, msg);
}

bj::value listReadersOn(Client&, ScardContext& ctx, const RPCMessage&) {
    std::vector<std::string> names;
    pcsc::Status st;
    const pcsc::Context* pc = ctx.context(st);
    if (pc) ctx.called(st = pc->listReaders(names));
    if (!st.ok()) return failed(st);
    bj::array out;
    for (auto& n : names) out.emplace_back(bj::string(n));
    bj::object o;
    o["readers"] = std::move(out);
    return ok(std::move(o));
}

Check statusChangeArgs(const RPCMessage& msg) {
    std::vector<pcsc::ReaderState> states;
    int64_t timeout;
    if (Check bad = readerStates(msg, 1, states)) return bad;
    return timeLimit(msg, 2, timeout);
}

// On the simulated readers (mock mode); in real mode the service's watch
// answers (choose).
bj::value statusChangeOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    std::vector<pcsc::ReaderState> states;
    int64_t timeout;
    readerStates(msg, 1, states);
    timeLimit(msg, 2, timeout);
    pcsc::Status st;
    if (const pcsc::Context* pc = ctx.context(st))
        ctx.called(st = pc->getStatusChange(states, timeout));
    return statusAnswer(st.code, states);
}

Check connectArgs(const RPCMessage& msg) {
    const bj::value* reader = arg(msg, 1);
    if (!reader || !reader->is_string()) return badArgument("Argument 2 (reader) must be a text");
    DWORD share, preferred;
    if (Check bad = word(msg, 2, "share", kShares, std::nullopt, share)) return bad;
    return protocols(msg, 3, preferred);
}

// The handle's place in the bounds: the connection's (with its aliases'
// handles), the context's and, in real mode, the reader's over every
// connection. Null, with why, when one is full.
struct HandleTicket {
    std::shared_ptr<ContextsShared> shared;
    std::shared_ptr<void> reader;
    uint32_t id = 0;
    ~HandleTicket() {
        if (id) shared->closed(id);
        shared->reserved.fetch_sub(1);
    }
};

std::shared_ptr<HandleTicket> handleTicket(Client& c, ScardContext& ctx, const std::string& reader,
                                           Refusal& why) {
    const Limits& l = c.settings.limits;
    if (ctx.handles.size() >= kHandlesPerContext) {
        why = {SCARD_E_NO_MEMORY,
               fmt::format("Too many card handles: a context may hold {} at once",
                           kHandlesPerContext)};
        return nullptr;
    }
    auto t = std::make_shared<HandleTicket>();
    t->shared = ctx.shared;
    const std::size_t before = ctx.shared->reserved.fetch_add(1);
    if (before + c.cardsOpen->load() >= l.cardsPerConnection) {
        why = {SCARD_E_NO_MEMORY,
               fmt::format("Too many card connections: a connection may hold {} at once",
                           l.cardsPerConnection)};
        return nullptr;
    }
    if (!c.settings.mock()) {
        t->reader = readerHandleTicket(reader, l.cardsPerReader);
        if (!t->reader) {
            why = {SCARD_E_SERVER_TOO_BUSY,
                   fmt::format("Too many card connections on reader {}: {} are open already",
                               logfmt::quote(reader), l.cardsPerReader)};
            return nullptr;
        }
    }
    return t;
}

bj::value connectOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    const std::string reader(msg.args()[1].get_string());
    DWORD share, preferred;
    word(msg, 2, "share", kShares, std::nullopt, share);
    protocols(msg, 3, preferred);
    Refusal why;
    std::shared_ptr<HandleTicket> ticket = handleTicket(c, ctx, reader, why);
    if (!ticket) return refused(why);
    pcsc::Card card;
    pcsc::Status st;
    if (const pcsc::Context* pc = ctx.context(st))
        ctx.called(st = pc->connect(reader, share, preferred, card));
    if (!st.ok()) return failed(st);
    const uint32_t id = ctx.shared->nextHandle.fetch_add(1);
    ctx.shared->opened(id, ctx.id, reader, share == SCARD_SHARE_EXCLUSIVE);
    if (share == SCARD_SHARE_EXCLUSIVE) watchContextTransactions(c);
    ticket->id = id;
    card.keepWhileOpen(std::move(ticket));
    bj::object o;
    o["handle"] = id;
    if (auto p = protocolWord(card.protocol())) o["protocol"] = *p;
    ctx.handles.emplace(id, ScardHandle{reader, std::move(card)});
    return ok(std::move(o));
}

Check reconnectArgs(const RPCMessage& msg) {
    DWORD share, preferred, init;
    if (Check bad = word(msg, 2, "share", kShares, std::nullopt, share)) return bad;
    if (Check bad = protocols(msg, 3, preferred)) return bad;
    return word(msg, 4, "initialization", kDispositions, SCARD_LEAVE_CARD, init);
}

bj::value reconnectOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    DWORD share, preferred, init;
    word(msg, 2, "share", kShares, std::nullopt, share);
    protocols(msg, 3, preferred);
    word(msg, 4, "initialization", kDispositions, SCARD_LEAVE_CARD, init);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.reconnect(share, preferred, init);
        if (!st.ok()) return failed(st);
        ctx.shared->shared(id, share == SCARD_SHARE_EXCLUSIVE);
        if (share == SCARD_SHARE_EXCLUSIVE) watchContextTransactions(c);
        bj::object o;
        if (auto p = protocolWord(h.card.protocol())) o["protocol"] = *p;
        return ok(std::move(o));
    });
}

Check dispositionArg(const RPCMessage& msg) {
    DWORD d;
    return word(msg, 2, "disposition", kDispositions, SCARD_LEAVE_CARD, d);
}

bj::value disconnectOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    DWORD disposition;
    word(msg, 2, "disposition", kDispositions, SCARD_LEAVE_CARD, disposition);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.disconnect(disposition);
        // The handle's ticket has gone with it, unless PC/SC still holds it.
        if (!h.card.valid()) ctx.handles.erase(id);
        return st.ok() ? ok() : failed(st);
    });
}

Check transmitArgs(const RPCMessage& msg) {
    std::vector<uint8_t> data;
    DWORD protocol;
    if (Check bad = bytes(msg, 2, "command", true, data)) return bad;
    // pcsc-lite passes an empty command on to the reader's driver, where it
    // may never be answered.
    if (data.empty()) return badArgument("Argument 3 (command) must not be empty");
    if (!arg(msg, 3)) return std::nullopt;
    return word(msg, 3, "protocol", kProtocols, std::nullopt, protocol);
}

bj::value transmitOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    thread_local std::vector<uint8_t> command, response;
    DWORD protocol = 0;
    bytes(msg, 2, "command", true, command);
    if (arg(msg, 3)) word(msg, 3, "protocol", kProtocols, std::nullopt, protocol);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.transmit(protocol, command, response);
        ctx.shared->exchanged(id);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["data"] = codec::base64Encode(response);
        return ok(std::move(o));
    });
}

bj::value statusOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t) {
        std::string reader;
        uint32_t state = 0, protocol = 0;
        std::vector<uint8_t> atr;
        pcsc::Status st = h.card.status(reader, state, protocol, atr);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["reader"] = reader;
        o["state"] = state;
        if (auto p = protocolWord(protocol)) o["protocol"] = *p;
        o["atr"] = codec::base64Encode(atr);
        return ok(std::move(o));
    });
}

Check controlArgs(const RPCMessage& msg) {
    uint32_t code;
    std::vector<uint8_t> data;
    if (Check bad = u32(msg, 2, "code", code)) return bad;
    return bytes(msg, 3, "data", false, data);
}

bj::value controlOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    const uint32_t code = *rpc::u32Arg(msg, 2);
    std::vector<uint8_t> in, out;
    bytes(msg, 3, "data", false, in);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        // As Control: a code that reaches the driver's vendor functions answers
        // as a code the reader does not support.
        if (!controlCodeAllowed(c.settings, h.card, code))
            return refused(
                {SCARD_E_UNSUPPORTED_FEATURE,
                 fmt::format("Control code {0} (0x{0:08X}) is not allowed: the service allows the "
                             "feature query and the PIN-pad features the reader reports; "
                             "-allow-control {0} allows this one",
                             code)});
        pcsc::Status st = h.card.control(code, in, out);
        ctx.shared->exchanged(id);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["data"] = codec::base64Encode(out);
        return ok(std::move(o));
    });
}

Check attribArgs(const RPCMessage& msg) {
    uint32_t id;
    return u32(msg, 2, "attribute", id);
}

bj::value getAttribOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    const uint32_t attr = *rpc::u32Arg(msg, 2);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t) {
        std::vector<uint8_t> out;
        pcsc::Status st = h.card.attribute(attr, out);
        if (!st.ok()) return failed(st);
        bj::object o;
        o["data"] = codec::base64Encode(out);
        return ok(std::move(o));
    });
}

Check setAttribArgs(const RPCMessage& msg) {
    std::vector<uint8_t> data;
    if (Check bad = attribArgs(msg)) return bad;
    return bytes(msg, 3, "value", true, data);
}

bj::value setAttribOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    const uint32_t attr = *rpc::u32Arg(msg, 2);
    std::vector<uint8_t> value;
    bytes(msg, 3, "value", true, value);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t) {
        pcsc::Status st = h.card.setAttribute(attr, value);
        return st.ok() ? ok() : failed(st);
    });
}

bj::value beginTransactionOn(Client& c, ScardContext& ctx, const RPCMessage& msg) {
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.beginTransaction();
        if (!st.ok()) return failed(st);
        ctx.shared->began(id);
        watchContextTransactions(c);
        return ok();
    });
}

bj::value endTransactionOn(Client&, ScardContext& ctx, const RPCMessage& msg) {
    DWORD disposition;
    word(msg, 2, "disposition", kDispositions, SCARD_LEAVE_CARD, disposition);
    return onHandle(ctx, msg, [&](ScardHandle& h, uint32_t id) {
        pcsc::Status st = h.card.endTransaction(disposition);
        // pcscd lets the transaction go whatever else it answers, even when
        // it cannot eject the card; a disposition it does not know is the
        // one answer that keeps it.
        if (st.code != SCARD_E_INVALID_VALUE) ctx.shared->ended(id);
        return st.ok() ? ok() : failed(st);
    });
}

constexpr Method kListReaders{nullptr, listReadersOn, false, Guard::None, false, Where::Any};
// Its waits count in mock mode, where the simulated readers keep them.
constexpr Method kStatusChange{statusChangeArgs, statusChangeOn, false,
                               Guard::None,      true,           Where::Watched};
constexpr Method kConnect{connectArgs, connectOn, false, Guard::Reader};
constexpr Method kReconnect{reconnectArgs, reconnectOn, true, Guard::Handle};
constexpr Method kDisconnect{dispositionArg, disconnectOn, true, Guard::UnlessLeaving};
constexpr Method kTransmit{transmitArgs, transmitOn, true, Guard::Handle};
constexpr Method kStatus{nullptr, statusOn, true, Guard::Handle};
constexpr Method kControl{controlArgs, controlOn, true};
constexpr Method kGetAttrib{attribArgs, getAttribOn, true};
constexpr Method kSetAttrib{setAttribArgs, setAttribOn, true};
constexpr Method kBeginTransaction{nullptr, beginTransactionOn, true, Guard::Handle, true};
constexpr Method kEndTransaction{dispositionArg, endTransactionOn, true};

}  // namespace
}  // namespace corvane::readers::scard

namespace corvane::readers {

using namespace scard;

Result scardListReaders(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kListReaders);
}

Result scardGetStatusChange(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kStatusChange);
}

Result scardConnect(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kConnect);
}

Result scardReconnect(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kReconnect);
}

Result scardDisconnect(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kDisconnect);
}

Result scardTransmit(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kTransmit);
}

Result scardStatus(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kStatus);
}

Result scardControl(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kControl);
}

Result scardGetAttrib(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kGetAttrib);
}

Result scardSetAttrib(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kSetAttrib);
}

Result scardBeginTransaction(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kBeginTransaction);
}

Result scardEndTransaction(Client& c, const RPCMessage& msg) {
    return routed(c, msg, kEndTransaction);
}

}  // namespace corvane::readers
