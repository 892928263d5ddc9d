#include <array>
#include <string_view>

#include "common/blocking_pool.h"
#include "connection/device_connection.h"
#include "connection/hub.h"

namespace corvane::connection {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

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

const Method* lookup(std::string_view name) {
    for (const auto& [n, m] : kMethods)
        if (n == name) return &m;
    return nullptr;
}

}  // namespace

asio::awaitable<RPCMessage> DeviceConnection::HandleRPC(RPCMessage req) {
    RPCMessage resp;
    resp.ID = req.ID;
    const Method* m = lookup(req.Method);
    if (!m) {
        resp.Error = "Unknown method: " + req.Method;
        co_return resp;
    }
    // Handlers without a result answer nothing; the lambdas give a dummy value.
    auto none = [](auto&& fn) {
        return [fn]() mutable {
            fn();
            return false;
        };
    };
    switch (*m) {
        case Method::ConnectToReader:
            resp.Result = co_await runHandler([&] { return connectToReader(req); });
            break;
        case Method::DisconnectFromReader:
            co_await runHandler(none([&] { disconnectFromReader(req); }));
            break;
        case Method::GetDeviceName:
            resp.Result = co_await runHandler([&] { return getDeviceName(req); });
            break;
        case Method::GetDeviceType:
            resp.Result = co_await runHandler([&] { return getDeviceType(req); });
            break;
        case Method::SetCardType:
            co_await runHandler(none([&] { setCardType(req); }));
            break;
        case Method::GetCardType:
            resp.Result = co_await runHandler([&] { return getCardType(req); });
            break;
        case Method::CreateCardContext:
            resp.Result = co_await runHandler([&] { return createCardContext(req); });
            break;
        case Method::DestroyCardContext:
            co_await runHandler(none([&] { destroyCardContext(req); }));
            break;
        case Method::ConnectToCard:
            resp.Result = co_await runHandler([&] { return connectToCard(req); });
            break;
        case Method::IsConnectedToCard:
            resp.Result = co_await runHandler([&] { return isConnectedToCard(req); });
            break;
        case Method::DisconnectFromCard:
            co_await runHandler(none([&] { disconnectFromCard(req); }));
            break;
        case Method::ReconnectToCard: resp.Result = co_await reconnectToCard(req); break;
        case Method::SendRawCmd:
            resp.Result = bj::string(co_await runHandler([&] { return sendRawCmd(req); }));
            break;
        case Method::WaitCardInsertion:
            resp.Result = co_await runHandler([&] { return waitCardInsertion(req); });
            break;
        case Method::WaitCardRemoval:
            resp.Result = co_await runHandler([&] { return waitCardRemoval(req); });
            break;
        case Method::EncodeFromQueue:
            if (auto id = encodeFromQueue(req)) resp.Result = bj::string(*id);
            break;
        case Method::GetChipIdentifier: resp.Result = bj::string(); break;
    }
    co_return resp;
}

void DeviceConnection::onClosed() {
    auto self = shared_from_this();
    auto release = [self] {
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
