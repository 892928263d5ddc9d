// The reader table and the descriptive fields of its entries.
#include <chrono>

#include "common/log.h"
#include "common/logfmt.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "readers/args.h"

namespace corvane::readers {

const char* typeName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "<nil>";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "float64";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "[]interface {}";
        case boost::json::kind::object: return "map[string]interface {}";
    }
    return "?";
}

}  // namespace corvane::readers

namespace corvane::connection {

namespace bj = boost::json;
using readers::Reader;
using readers::stringArg;

namespace {
constexpr const char* kMockNames[] = {"ACS ACR122U PICC Interface", "Gemalto PC Twin Reader",
                                      "SCR3310 USB Smart Card Reader"};
}

bj::value DeviceConnection::connectToReader(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return false;
    std::lock_guard lock(mu);
    if (hub.mockMode) {
        const int64_t index = (hub.readerIndex >= 0 && hub.readerIndex <= 2) ? hub.readerIndex : 0;
        Reader entry;
        entry.Alias = alias;
        entry.DeviceType = "PC/SC";
        entry.DeviceName = kMockNames[index];
        entry.IsConnected = true;
        readers.insert_or_assign(alias, std::move(entry));
        logf("[{}] Connected to mock PC/SC reader: {} (index {})", deviceID, kMockNames[index], index);
        return true;
    }
    std::lock_guard pcsc(pcscMu);
    std::vector<std::string> names;
    pcsc::Status establishFailure;
    pcsc::Status st = withContext([&](const pcsc::Context& ctx) { return ctx.listReaders(names); },
                                  &establishFailure);
    if (!establishFailure.ok()) {
        logf("[{}] Failed to establish PC/SC context: {}", deviceID, establishFailure.text());
        logf("[{}] PC/SC context not initialized", deviceID);
        return false;
    }
    if (!st.ok()) {
        logf("[{}] Failed to list readers: {}", deviceID, st.text());
        return false;
    }
    if (names.empty()) {
        logf("[{}] No PC/SC readers available", deviceID);
        return false;
    }
    const int64_t n = static_cast<int64_t>(names.size());
    const int64_t index = (hub.readerIndex >= 0 && hub.readerIndex < n) ? hub.readerIndex : 0;
    const std::string& name = names[static_cast<std::size_t>(index)];
    logf("[{}] Available readers: {}, selecting index {}: {}", deviceID, logfmt::list(names), index, name);
    Reader entry;
    entry.Alias = alias;
    entry.DeviceType = "PC/SC";
    entry.DeviceName = name;
    entry.IsConnected = true;
    entry.scardCtx = scardCtx.get();
    // A replaced entry's card handle is disconnected here, under pcscMu.
    readers.insert_or_assign(alias, std::move(entry));
    logf("[{}] Connected to PC/SC reader: {} (index {})", deviceID, name, index);
    return true;
}

void DeviceConnection::disconnectFromReader(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return;
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it != readers.end()) {
        if (it->second.scardCard.valid()) {
            std::lock_guard pcsc(pcscMu);
            pcsc::Status st = it->second.scardCard.disconnect();
            if (!st.ok()) logf("[{}] Warning: Failed to disconnect from card: {}", deviceID, st.text());
        }
        readers.erase(it);
    }
    logf("[{}] Disconnected from reader: {}", deviceID, alias);
}

// A text field of the entry under the alias of argument 0; empty without one.
static bj::value entryText(DeviceConnection& dc, const RPCMessage& msg, std::string Reader::*field) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::string();
    std::lock_guard lock(dc.mu);
    auto it = dc.readers.find(alias);
    return bj::string(it == dc.readers.end() ? std::string() : it->second.*field);
}

bj::value DeviceConnection::getDeviceName(const RPCMessage& msg) { return entryText(*this, msg, &Reader::DeviceName); }
bj::value DeviceConnection::getDeviceType(const RPCMessage& msg) { return entryText(*this, msg, &Reader::DeviceType); }

void DeviceConnection::setCardType(const RPCMessage& msg) {
    std::string alias, cardType;
    if (msg.args().size() < 2 || !stringArg(msg, 0, alias) || !stringArg(msg, 1, cardType)) return;
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it != readers.end()) it->second.CardType = cardType;
    logf("[{}] Card type set to: {} for reader: {}", deviceID, cardType, alias);
}

bj::value DeviceConnection::getCardType(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::string("DESFireEV1");
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it == readers.end() || it->second.CardType.empty()) return bj::string("DESFireEV1");
    return bj::string(it->second.CardType);
}

bj::value DeviceConnection::createCardContext(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::string();
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it == readers.end()) return bj::string();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    it->second.CardContext = fmt::format("ctx_{}_{}", alias, secs);
    logf("[{}] Created card context: {}", deviceID, it->second.CardContext);
    return bj::string(it->second.CardContext);
}

void DeviceConnection::destroyCardContext(const RPCMessage& msg) {
    std::string alias;
    if (msg.args().size() < 2 || !stringArg(msg, 0, alias)) return;
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it != readers.end()) it->second.CardContext.clear();
    logf("[{}] Destroyed card context for reader: {}", deviceID, alias);
}

}  // namespace corvane::connection
