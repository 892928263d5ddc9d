// Transactions on an entry's card, control codes and attributes: each needs
// the card connection and makes one PC/SC call on its handle.
#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/apdu.h"
#include "readers/backend.h"
#include "readers/client.h"
#include "readers/handlers.h"
#include "rpc/args.h"

namespace corvane::readers {

namespace bj = boost::json;
using logfmt::text;

namespace {

// The entry under the alias of argument 0; without one, "Reader not found"
// is written and recorded.
Reader* attachedEntry(Client& c, const RPCMessage& msg, std::string& alias) {
    Reader* entry = rpc::stringArg(msg, 0, alias) ? c.table.find(alias) : nullptr;
    if (!entry) {
        logf("[{}] Reader not found: {}", c.deviceID, text(alias));
        c.failed("Reader not found: " + alias);
    }
    return entry;
}

Outcome needsCard(const Reader& entry) {
    if (entry.scardCard.valid()) return {};
    return Outcome::failed("No card connection on reader: " + entry.Alias);
}

// Runs op on an entry; a failure is written and recorded.
template <class Op>
bool withCard(Client& c, Reader* entry, Op op) {
    if (!entry) return false;
    Outcome out = op(*entry);
    if (!out.ok) {
        logf("[{}] {}", c.deviceID, text(out.reason));
        c.failed(out.reason, out.status);
    }
    return out.ok;
}

}  // namespace

Outcome called(const char* what, const Reader& entry, const pcsc::Status& st) {
    if (st.ok()) return {};
    return Outcome::failed(fmt::format("{} on reader {} failed: {}", what, entry.Alias, st.text()),
                           st);
}

Result beginTransaction(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    return bj::value(withCard(c, entry, [&](Reader& e) {
        if (e.inTransaction) return Outcome{};
        Outcome out = needsCard(e);
        if (out.ok) out = called("Beginning a transaction", e, e.scardCard.beginTransaction());
        if (out.ok) {
            e.inTransaction = true;
            logf("[{}] Transaction begun on {}", c.deviceID, text(alias));
        }
        return out;
    }));
}

Result endTransaction(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    return bj::value(withCard(c, entry, [&](Reader& e) {
        if (!e.inTransaction) return Outcome::failed("No transaction in progress on " + alias);
        Outcome out = needsCard(e);
        if (out.ok) out = called("Ending a transaction", e, e.scardCard.endTransaction());
        e.inTransaction = false;
        if (out.ok) logf("[{}] Transaction ended on {}", c.deviceID, text(alias));
        return out;
    }));
}

Result control(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    std::vector<uint8_t> in, out;
    const auto code = rpc::u32Arg(msg, 1);
    const bool ok = withCard(c, entry, [&](Reader& e) {
        if (!code) return Outcome::failed("Invalid control code");
        std::string err;
        if (decodeBytes(msg.args()[2], in, err) != ApduParse::Ok)
            return Outcome::failed("Failed to decode control data: " +
                                   (err.empty() ? std::string("not an array or a text") : err));
        Outcome o = needsCard(e);
        return o.ok ? called("Control", e, e.scardCard.control(*code, in, out)) : o;
    });
    return bj::value(bj::string(ok ? codec::base64Encode(out) : std::string()));
}

Result getAttribute(Client& c, const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(c, msg, alias);
    std::vector<uint8_t> out;
    const auto id = rpc::u32Arg(msg, 1);
    const bool ok = withCard(c, entry, [&](Reader& e) {
        if (!id) return Outcome::failed("Invalid attribute id");
        Outcome o = needsCard(e);
        return o.ok ? c.backend.attribute(c, e, *id, out) : o;
    });
    return bj::value(bj::string(ok ? codec::base64Encode(out) : std::string()));
}

}  // namespace corvane::readers
