/*
 * Turns a request's method name into a handler call and its answer, and releases the reader and
 * card state when a connection closes. HandleRPC first asks answerNow, which settles whatever can
 * be answered on the calling thread. What remains is awaited: one method as a coroutine, the
 * others as a callable from handlerCall run through runBlocking. Mock mode keeps handler calls and
 * the release on the calling thread.
 */
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "common/blocking_pool.h"
#include "connection/device_connection.h"
#include "connection/hub.h"

namespace corvane::connection {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// A new method needs a row in kMethods and a case in handlerCall or answerNow. The value passes to
// handlerCall as an int and is cast back there.
enum class Method {
    ConnectToReader,
    DisconnectFromReader,
    GetDeviceName,
    GetDeviceType,
    SetCardType,
    GetCardType,
    CreateCardContext,
    DestroyCardContext,
    ConnectToCard,
    IsConnectedToCard,
    DisconnectFromCard,
    ReconnectToCard,
    SendRawCmd,
    WaitCardInsertion,
    WaitCardRemoval,
    EncodeFromQueue,
    GetChipIdentifier,
};

constexpr std::array<std::pair<std::string_view, Method>, 17> kMethods{{
    {"ConnectToReader", Method::ConnectToReader},
    {"DisconnectFromReader", Method::DisconnectFromReader},
    {"GetDeviceName", Method::GetDeviceName},
    {"GetDeviceType", Method::GetDeviceType},
    {"SetCardType", Method::SetCardType},
    {"GetCardType", Method::GetCardType},
    {"CreateCardContext", Method::CreateCardContext},
    {"DestroyCardContext", Method::DestroyCardContext},
    {"ConnectToCard", Method::ConnectToCard},
    {"IsConnectedToCard", Method::IsConnectedToCard},
    {"DisconnectFromCard", Method::DisconnectFromCard},
    {"ReconnectToCard", Method::ReconnectToCard},
    {"SendRawCmd", Method::SendRawCmd},
    {"WaitCardInsertion", Method::WaitCardInsertion},
    {"WaitCardRemoval", Method::WaitCardRemoval},
    {"EncodeFromQueue", Method::EncodeFromQueue},
    {"GetChipIdentifier", Method::GetChipIdentifier},
}};

// Exact, case-sensitive match; null when the name is unknown. The binding is by reference, so the
// pointer leads into the static table and stays valid after the return.
const Method* lookup(std::string_view name) {
    for (const auto& [n, m] : kMethods)
        if (n == name) return &m;
    return nullptr;
}

}  // namespace

// The handler call of a reader or card method, giving the result to answer
// (nothing for the methods that answer none).
std::function<std::optional<bj::value>()> DeviceConnection::handlerCall(int method,
                                                                     const RPCMessage& req) {
    using R = std::optional<bj::value>;
    // The callables hold req by reference and a bare this, so both must outlive the call. Methods
    // without a case yield an empty function, which throws if called; answerNow and HandleRPC
    // handle those methods themselves first.
    switch (static_cast<Method>(method)) {
        case Method::ConnectToReader: return [this, &req] { return R(connectToReader(req)); };
        case Method::DisconnectFromReader:
            // The comma runs the void handler, then yields an empty optional: done, with no
            // result.
            return [this, &req] { return disconnectFromReader(req), R(); };
        case Method::GetDeviceName: return [this, &req] { return R(getDeviceName(req)); };
        case Method::GetDeviceType: return [this, &req] { return R(getDeviceType(req)); };
        case Method::SetCardType: return [this, &req] { return setCardType(req), R(); };
        case Method::GetCardType: return [this, &req] { return R(getCardType(req)); };
        case Method::CreateCardContext: return [this, &req] { return R(createCardContext(req)); };
        case Method::DestroyCardContext: return [this, &req] { return destroyCardContext(req), R(); };
        case Method::ConnectToCard: return [this, &req] { return R(connectToCard(req)); };
        case Method::IsConnectedToCard: return [this, &req] { return R(isConnectedToCard(req)); };
        case Method::DisconnectFromCard: return [this, &req] { return disconnectFromCard(req), R(); };
        case Method::SendRawCmd: return [this, &req] { return R(bj::string(sendRawCmd(req))); };
        case Method::WaitCardInsertion: return [this, &req] { return R(waitCardInsertion(req)); };
        case Method::WaitCardRemoval: return [this, &req] { return R(waitCardRemoval(req)); };
        default: return {};
    }
}

// True means resp is complete. False means only its ID is set, the method is known and the caller
// must still run it.
bool DeviceConnection::answerNow(const RPCMessage& req, RPCMessage& resp) {
    resp.ID = req.ID;
    const Method* m = lookup(req.Method);
    if (!m) {
        resp.Error = "Unknown method: " + req.Method;
        return true;
    }
    switch (*m) {
        case Method::ReconnectToCard: return false;  // pauses on a timer
        case Method::EncodeFromQueue:
            // Without an id, Result is left as it was constructed.
            if (auto id = encodeFromQueue(req)) resp.Result = bj::string(*id);
            return true;
        case Method::GetChipIdentifier: resp.Result = bj::string(); return true;
        default:
            // Real readers may block: their calls go to the blocking pool.
            if (!hub.mockMode) return false;
            resp.Result = handlerCall(static_cast<int>(*m), req)();
            return true;
    }
}

// req is taken by value so that it lives in the coroutine frame: the callable's reference to it
// must hold while the pool works. With real readers, GetCardType gets its ID in answerNow, which
// returns false, and its Result from the pool.
asio::awaitable<RPCMessage> DeviceConnection::HandleRPC(RPCMessage req) {
    RPCMessage resp;
    if (answerNow(req, resp)) co_return resp;
    // Never null here: answerNow has already answered unknown names.
    const Method m = *lookup(req.Method);
    if (m == Method::ReconnectToCard)
        resp.Result = co_await reconnectToCard(req);
    else
        resp.Result = co_await runBlocking(handlerCall(static_cast<int>(m), req));
    co_return resp;
}

void DeviceConnection::onClosed() {
    // The captured pointer keeps the connection alive until a posted release has run.
    auto self = shared_from_this();
    auto release = [self] {
        // Both locks are held throughout, mu before pcscMu; code taking both must keep that order.
        // Card handles go before the context they were opened in.
        std::lock_guard lock(self->mu);
        std::lock_guard pcsc(self->pcscMu);
        self->readers.clear();  // disconnects every card handle, leaving the cards
        self->scardCtx.reset();
    };
    if (hub.mockMode)
        release();
    else
        BlockingPool::instance().post(release);
}

}  // namespace corvane::connection
