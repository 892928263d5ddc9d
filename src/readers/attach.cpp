// Attaching and detaching readers, listing them, and the descriptive fields
// of an entry.
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/client.h"
#include "readers/handlers.h"
#include "readers/listing.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;
using logfmt::text;
using rpc::stringArg;

namespace {

// ConnectToReader and AttachReader: a new entry under alias.
Result attach(Client& c, const std::string& alias, const std::string* byName) {
    // A known alias passes even when the table is full, since its entry is replaced and the count
    // stays the same. With a limit of 4 and 4 entries, attaching one of those four again goes on,
    // while a fifth alias is refused.
    const Limits& l = c.settings.limits;
    std::string refused;
    if (alias.size() > l.textMax)
        refused = fmt::format("Alias too long: {} bytes, at most {}", alias.size(), l.textMax);
    else if (!c.table.find(alias) && c.table.size() >= l.readersPerConnection)
        refused = fmt::format("Too many readers attached: a connection may attach {}",
                              l.readersPerConnection);
    if (!refused.empty()) {
        // Logged before the text is moved into the failure record, since the move takes it away.
        logf("[{}] {}", c.deviceID, refused);
        c.failed(std::move(refused));
        return bj::value(false);
    }
    // Chosen before the table is touched: when no reader can be had, an entry already under this
    // alias stays as it was. The backend writes the lines of that failure, so none is written
    // here.
    std::optional<ReaderChoice> choice = c.backend.chooseReader(c, byName);
    if (!choice) return bj::value(false);
    Reader entry;
    entry.Alias = alias;
    entry.DeviceType = "PC/SC";
    entry.DeviceName = choice->name;
    entry.IsConnected = true;
    // The table hands back what stood under the alias, whose card handle, if it has one, must
    // still be released. By then the new entry is in place, and the answer is true whatever the
    // release returns.
    Reader replaced = c.table.attach(alias, std::move(entry));
    c.backend.releaseCard(c, replaced);
    return bj::value(true);
}

// A text field of the entry under the alias of argument 0; empty without one.
Result entryText(Client& c, const RPCMessage& msg, std::string Reader::*field) {
    std::string alias, out;
    // A missing argument and an unknown alias both leave out empty, so a client cannot tell them
    // from a field that is empty.
    if (stringArg(msg, 0, alias)) c.table.with(alias, [&](Reader& e) { out = e.*field; });
    return bj::value(bj::string(out));
}

}  // namespace

Result connectToReader(Client& c, const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(false);
    // The null name asks the backend for the reader at the configured index.
    return attach(c, alias, nullptr);
}

Result attachReader(Client& c, const RPCMessage& msg) {
    std::string alias, name;
    if (!stringArg(msg, 0, alias) || !stringArg(msg, 1, name)) return bj::value(false);
    return attach(c, alias, &name);
}

Result disconnectFromReader(Client& c, const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return std::nullopt;
    // The entry leaves the table first and its handle is released from the copy handed out here. A
    // release that fails is logged and recorded, but the alias stays detached.
    if (std::optional<Reader> gone = c.table.detach(alias)) {
        if (pcsc::Status st = c.backend.releaseCard(c, *gone); !st.ok()) {
            logf("[{}] Warning: Failed to disconnect from card: {}", c.deviceID, st.text());
            c.failed("Failed to disconnect from card: " + st.text(), st);
        }
    }
    // Written for an unknown alias too, since detaching one that is not there counts as done.
    logf("[{}] Disconnected from reader: {}", c.deviceID, text(alias));
    return std::nullopt;
}

Result listReaders(Client& c, const RPCMessage&) {
    bj::array out;
    std::vector<std::string> names;
    // Without the names the answer is an empty list, the same as when no reader is connected.
    if (!readerNames(c, names, true)) return bj::value(std::move(out));
    std::vector<pcsc::ReaderState> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) states[i].name = names[i];
    // From an unaware state the call answers at once with what each reader holds.
    if (!states.empty())
        c.onContext([&](const pcsc::Context& ctx) { return ctx.getStatusChange(states, 0); });
    for (const auto& s : states) {
        // The state is a set of flags, so the one bit is tested. Without a card the ATR is sent as
        // the encoding of no bytes, and whatever the state holds there is not passed on.
        const bool present = (s.eventState & pcsc::kStatePresent) != 0;
        bj::object o;
        o["atr"] = codec::base64Encode(present ? s.atr : std::vector<uint8_t>{});
        o["cardPresent"] = present;
        o["name"] = s.name;
        out.push_back(std::move(o));
    }
    return bj::value(std::move(out));
}

Result getDeviceName(Client& c, const RPCMessage& msg) {
    return entryText(c, msg, &Reader::DeviceName);
}

Result getDeviceType(Client& c, const RPCMessage& msg) {
    return entryText(c, msg, &Reader::DeviceType);
}

Result setCardType(Client& c, const RPCMessage& msg) {
    std::string alias, cardType;
    if (!stringArg(msg, 0, alias) || !stringArg(msg, 1, cardType)) return std::nullopt;
    // Checked before the entry is touched, so a refused text leaves the earlier card type in
    // place.
    if (const std::size_t max = c.settings.limits.textMax; cardType.size() > max) {
        std::string why =
            fmt::format("Card type too long: {} bytes, at most {}", cardType.size(), max);
        logf("[{}] {}", c.deviceID, why);
        c.failed(std::move(why));
        return std::nullopt;
    }
    c.table.with(alias, [&](Reader& e) { e.CardType = cardType; });
    logf("[{}] Card type set to: {} for reader: {}", c.deviceID, text(cardType), text(alias));
    return std::nullopt;
}

Result getCardType(Client& c, const RPCMessage& msg) {
    std::string alias, type;
    if (stringArg(msg, 0, alias)) c.table.with(alias, [&](Reader& e) { type = e.CardType; });
    // One default stands for a missing alias, an unknown one and an entry whose type is empty.
    // Setting the type to an empty text therefore brings the default back.
    return bj::value(bj::string(type.empty() ? std::string("DESFireEV1") : type));
}

Result createCardContext(Client& c, const RPCMessage& msg) {
    std::string alias, id;
    if (!stringArg(msg, 0, alias)) return bj::value(bj::string());
    // Whole seconds since the epoch end the id: alias desk at second 1700000000 gives
    // ctx_desk_1700000000.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The id is stored and copied out in one visit to the entry, so the answer is the text the
    // entry holds.
    const bool found = c.table.with(alias, [&](Reader& e) {
        e.CardContext = fmt::format("ctx_{}_{}", alias, secs);
        id = e.CardContext;
    });
    if (!found) return bj::value(bj::string());
    logf("[{}] Created card context: {}", c.deviceID, text(id));
    return bj::value(bj::string(id));
}

Result destroyCardContext(Client& c, const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return std::nullopt;
    // An empty text means no context. An unknown alias has nothing to clear, and the line below is
    // written all the same.
    c.table.with(alias, [](Reader& e) { e.CardContext.clear(); });
    logf("[{}] Destroyed card context for reader: {}", c.deviceID, text(alias));
    return std::nullopt;
}

}  // namespace corvane::readers
