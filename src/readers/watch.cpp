// Reader events for a connection ("WatchReaders"), and the simulated cards of
// mock readers (and of a card script's readers) that drive them without
// hardware.
#include "common/logfmt.h"
#include "readers/client.h"
#include "readers/handlers.h"
#include "readers/watchers.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;

Result watchReaders(Client& c, const RPCMessage& msg) {
    const auto& args = msg.args();
    // Only an explicit false turns watching off; no argument, or a first one that is not a
    // boolean, turns it on.
    const bool on = args.empty() || !args[0].is_bool() || args[0].get_bool();
    // Only a change of state reaches the watchers, so a repeated request just answers with the
    // present state. A start that fails leaves the flag false, and a later request can try again.
    if (on && !c.watching) {
        c.watching = startWatching(&c);
        if (!c.watching) c.failed("PC/SC context limit reached");
    } else if (!on && c.watching) {
        stopWatching(&c);
        c.watching = false;
    }
    return bj::value(c.watching);
}

Result simulateCard(Client& c, const RPCMessage& msg) {
    std::string name;
    const auto& args = msg.args();
    // Arguments of the wrong kind answer false with no failure recorded, unlike an unknown name.
    if (!rpc::stringArg(msg, 0, name) || !args[1].is_bool()) return bj::value(false);
    const bool ok = c.backend.simulateCard(name, args[1].get_bool());
    if (!ok) c.failed("No mock reader named " + logfmt::quote(name));
    return bj::value(ok);
}

Result insertCard(Client& c, const RPCMessage& msg) {
    std::string reader, card;
    if (!rpc::stringArg(msg, 0, reader) || !rpc::stringArg(msg, 1, card)) return bj::value(false);
    // The backend may leave insertCard unset; the fixed text is then the reason. An empty reason
    // means success.
    std::string why = c.backend.insertCard ? c.backend.insertCard(reader, card)
                                           : "Cards are named only in a card script (-mock-cards)";
    const bool ok = why.empty();
    if (!ok) c.failed(std::move(why));
    return bj::value(ok);
}

Result restoreCard(Client& c, const RPCMessage& msg) {
    std::string reader;
    if (!rpc::stringArg(msg, 0, reader)) return bj::value(false);
    std::string why =
        c.backend.restoreCard
            ? c.backend.restoreCard(reader)
            : "Cards are restored only in mock mode or on a card script (-mock-cards)";
    const bool ok = why.empty();
    if (!ok) c.failed(std::move(why));
    return bj::value(ok);
}

}  // namespace corvane::readers
