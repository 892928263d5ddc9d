// The APDU exchange: "SendRawCmd".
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
    return bj::value(bj::string(c.backend.transmit(c, *entry, alias, cmd)));
}

}  // namespace corvane::readers
