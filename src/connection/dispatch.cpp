#include <string_view>

#include "connection/device_connection.h"
#include "connection/hub.h"

namespace corvane::connection {

namespace asio = boost::asio;

RPCMessage DeviceConnection::HandleRPC(const RPCMessage& req) {
    RPCMessage resp;
    resp.ID = req.ID;
    if (req.Method == "GetChipIdentifier") {
        resp.Result = boost::json::string();
        return resp;
    }
    resp.Error = "Unknown method: " + req.Method;
    return resp;
}

asio::awaitable<RPCMessage> DeviceConnection::dispatch(RPCMessage req) {
    co_return HandleRPC(req);
}

void DeviceConnection::onClosed() {}

}  // namespace corvane::connection
