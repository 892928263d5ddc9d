// The APDU exchange: "SendRawCmd".
#include <chrono>

#include "common/log.h"
#include "common/logfmt.h"
#include "readers/client.h"
#include "readers/handlers.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;
using logfmt::quote;
using logfmt::text;

Result sendRawCmd(Client& c, const RPCMessage& msg) {
    std::string alias;
    if (!rpc::stringArg(msg, 0, alias)) return bj::value(bj::string());
    const bj::value& cmd = msg.args()[2];
    CORVANE_DEBUG("sendRawCmd: alias={}, raw cmdBytes type={}", quote(alias), rpc::typeName(cmd));
    Reader* entry = c.table.find(alias);
    if (!entry) {
        logf("[{}] Reader not found: {}", c.deviceID, text(alias));
        CORVANE_DEBUG("sendRawCmd: reader not found: {}", quote(alias));
        c.failed("Reader not found: " + alias);
        return bj::value(bj::string());
    }
    // An exchange behind this connection's own transaction would wait for it.
    if (!entry->transaction.held) {
        if (std::string why = ownTransactionBlocks(c, *entry, alias); !why.empty()) {
            logf("[{}] {}", c.deviceID, text(why));
            c.failed(std::move(why));
            return bj::value(bj::string());
        }
    }
    bj::string answer(c.backend.transmit(c, *entry, alias, cmd));
    entry->transaction.exchanged();
    return bj::value(std::move(answer));
}

}  // namespace corvane::readers
