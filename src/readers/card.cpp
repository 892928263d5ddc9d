// The card connection of a reader entry.
#include <PCSC/pcsclite.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pool.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "readers/args.h"

namespace corvane::connection {

namespace asio = boost::asio;
using readers::stringArg;

namespace {
// A handle that can never reach its card again.
bool deadHandle(long code) {
    return code == static_cast<long>(SCARD_W_REMOVED_CARD) ||
           code == static_cast<long>(SCARD_W_RESET_CARD) ||
           code == static_cast<long>(SCARD_E_INVALID_HANDLE) ||
           code == static_cast<long>(SCARD_E_NO_SMARTCARD) ||
           code == static_cast<long>(SCARD_W_UNPOWERED_CARD) || pcscServiceGone(code);
}
}  // namespace

bool DeviceConnection::connectToCard(const RPCMessage& msg) {
    std::string alias;
    if (msg.args().empty()) {
        CORVANE_DEBUG("connectToCard: missing alias argument");
        return false;
    }
    if (!stringArg(msg, 0, alias)) return false;
    CORVANE_DEBUG("connectToCard: attempting connection to reader {}", logfmt::quote(alias));
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it == readers.end()) {
        CORVANE_DEBUG("connectToCard: reader not found {}", logfmt::quote(alias));
        return false;
    }
    readers::Reader& entry = it->second;
    if (!hub.mockMode && entry.scardCtx) {
        std::lock_guard pcsc(pcscMu);
        if (entry.scardCard.valid()) {
            // A handle whose card was removed or reset is dropped and opened anew.
            uint32_t state = 0;
            pcsc::Status st = entry.scardCard.state(state);
            if (!st.ok() && deadHandle(st.code)) entry.scardCard.disconnect();
        }
        if (!entry.scardCard.valid()) {
            CORVANE_DEBUG("connectToCard: establishing PC/SC connection to {} (device: {})",
                          logfmt::quote(alias), logfmt::quote(entry.DeviceName));
            pcsc::Card card;
            pcsc::Status st = withContext([&](const pcsc::Context& ctx) { return ctx.connect(entry.DeviceName, card); });
            if (!st.ok()) {
                logf("[{}] Failed to connect to card in reader {}: {}", deviceID, alias, st.text());
                CORVANE_DEBUG("connectToCard: PC/SC connection failed: {}", st.text());
                return false;
            }
            entry.scardCard = std::move(card);
            CORVANE_DEBUG("connectToCard: PC/SC connection successful, got card handle");
            logf("[{}] PC/SC card connected on {}", deviceID, alias);
        }
    }
    entry.ActiveCard = true;
    cardStates[alias] = true;
    logf("[{}] Connected to card on {}", deviceID, alias);
    CORVANE_DEBUG("connectToCard: connection complete");
    return true;
}

bool DeviceConnection::isConnectedToCard(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return false;
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    return it != readers.end() && it->second.ActiveCard;
}

void DeviceConnection::disconnectFromCard(const RPCMessage& msg) {
    std::string alias;
    if (msg.args().empty()) {
        CORVANE_DEBUG("disconnectFromCard: missing alias argument");
        return;
    }
    if (!stringArg(msg, 0, alias)) return;
    CORVANE_DEBUG("disconnectFromCard: disconnecting from reader {}", logfmt::quote(alias));
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it != readers.end()) {
        it->second.ActiveCard = false;
        CORVANE_DEBUG("disconnectFromCard: marked reader as inactive");
    }
    cardStates[alias] = false;
    logf("[{}] Disconnected from card on {}", deviceID, alias);
    CORVANE_DEBUG("disconnectFromCard: disconnection complete");
}

asio::awaitable<bool> DeviceConnection::reconnectToCard(const RPCMessage& msg) {
    if (msg.args().empty()) co_return false;
    co_await runHandler([&] {
        disconnectFromCard(msg);
        return false;
    });
    asio::steady_timer pause(conn.get_executor(), std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
    co_return co_await runHandler([&] { return connectToCard(msg); });
}

}  // namespace corvane::connection
