// Readers as a workstation has them: listing, status, events, transactions,
// control and attributes.
#include <cmath>

#include "common/codec.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "readers/apdu.h"
#include "readers/backend.h"
#include "readers/reader_table.h"
#include "readers/watchers.h"

namespace corvane::readers {

namespace bj = boost::json;
using connection::RPCMessage;
using logfmt::text;

namespace {

// A 32-bit unsigned number (a control code, an attribute id), else nullopt.
std::optional<uint32_t> u32Arg(const RPCMessage& msg, std::size_t i) {
    double d;
    if (i >= msg.args().size() || !connection::asNumber(msg.args()[i], d)) return std::nullopt;
    const double t = std::trunc(d);
    // The range is tested after truncation, so -0.5 passes as 0 and 4294967295.9 as 4294967295,
    // while 4294967296 is refused. Stated as a negated range, the test refuses NaN as well, which
    // fails every comparison.
    if (!(t >= 0 && t <= 4294967295.0)) return std::nullopt;
    return static_cast<uint32_t>(t);
}

}  // namespace

// The entry under the alias of argument 0, or nullptr (recorded as a failure
// when there is an alias without an entry). Entries stay while a handler
// uses them: only handlers add and remove them, one at a time.
Reader* ReaderTable::entryFor(const RPCMessage& msg, std::string& alias) {
    if (!stringArg(msg, 0, alias)) return nullptr;
    // The lock covers the lookup alone. The pointer is used after its release, which rests on the
    // rule above that only handlers add and remove entries, one at a time.
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    return it == readers.end() ? nullptr : &it->second;
}

// Looks up through entryFor and reports the absence, whether the alias is unknown or was not given
// as a string. The handlers that go on to withCard use this one, since withCard stays silent on a
// null entry.
Reader* ReaderTable::attachedEntry(const RPCMessage& msg, std::string& alias) {
    Reader* entry = entryFor(msg, alias);
    if (!entry) {
        logf("[{}] Reader not found: {}", deviceID, text(alias));
        failed("Reader not found: " + alias);
    }
    return entry;
}

Result ReaderTable::listReaders(const RPCMessage&) {
    std::vector<ReaderInfo> list;
    bj::array out;
    // When the backend cannot list the readers, the client still gets an array, empty as if there
    // were none.
    if (backend.listReaders(*this, list)) {
        for (const auto& r : list) {
            bj::object o;
            o["atr"] = codec::base64Encode(r.atr);
            o["cardPresent"] = r.cardPresent;
            o["name"] = r.name;
            out.push_back(std::move(o));
        }
    }
    return bj::value(std::move(out));
}

Result ReaderTable::getCardStatus(const RPCMessage& msg) {
    std::string alias;
    Reader* entry = entryFor(msg, alias);
    // An unknown alias answers null here, without the line and the failure that attachedEntry
    // would write.
    if (!entry) return bj::value(nullptr);
    const CardStatus st = backend.cardStatus(*this, *entry);
    bj::object o;
    o["atr"] = codec::base64Encode(st.atr);
    o["cardPresent"] = st.cardPresent;
    o["connected"] = st.connected;
    o["protocol"] = st.protocol;
    // The device's name, not the alias the client asked with.
    o["reader"] = entry->DeviceName;
    return bj::value(std::move(o));
}

Result ReaderTable::watchReaders(const RPCMessage& msg) {
    const auto& args = msg.args();
    const bool on = args.empty() || !args[0].is_bool() || args[0].get_bool();
    // The flag pairs the calls: startWatching runs only while it is false and stopWatching only
    // while it is true. After a failed start it stays false, which is also the answer.
    if (on && !watching_) {
        watching_ = startWatching(this);
        if (!watching_) failed("PC/SC context limit reached");
    } else if (!on && watching_) {
        stopWatching(this);
        watching_ = false;
    }
    return bj::value(watching_);
}

namespace {
// Runs op on an entry that holds a card connection; the failure recorded.
template <class Op>
bool withCard(ReaderTable& t, Reader* entry, Op op) {
    // Null means attachedEntry has already reported the reader as not found.
    if (!entry) return false;
    Outcome out = op(*entry);
    if (!out.ok) {
        logf("[{}] {}", t.deviceID, text(out.reason));
        t.failed(out.reason, out.status);
    }
    return out.ok;
}
}  // namespace

Result ReaderTable::beginTransaction(const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(msg, alias);
    return bj::value(withCard(*this, entry, [&](Reader& e) {
        // Already in a transaction: this succeeds without asking the backend again, so
        // transactions do not nest and one EndTransaction closes them.
        if (e.inTransaction) return Outcome{};
        Outcome out = backend.beginTransaction(*this, e);
        // The flag follows the backend's success; set after a failure, it would let EndTransaction
        // through for a transaction that never began.
        if (out.ok) {
            e.inTransaction = true;
            logf("[{}] Transaction begun on {}", deviceID, text(alias));
        }
        return out;
    }));
}

Result ReaderTable::endTransaction(const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(msg, alias);
    return bj::value(withCard(*this, entry, [&](Reader& e) {
        if (!e.inTransaction) return Outcome::failed("No transaction in progress on " + alias);
        Outcome out = backend.endTransaction(*this, e);
        // Cleared whatever the backend answered. Left set after a failure, it would make the next
        // BeginTransaction report success without beginning anything.
        e.inTransaction = false;
        if (out.ok) logf("[{}] Transaction ended on {}", deviceID, text(alias));
        return out;
    }));
}

Result ReaderTable::control(const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(msg, alias);
    std::vector<uint8_t> in, out;
    const auto code = u32Arg(msg, 1);
    const bool ok = withCard(*this, entry, [&](Reader& e) {
        // No value means the code was missing, not a number or outside 32 bits; the backend is not
        // called then.
        if (!code) return Outcome::failed("Invalid control code");
        std::string err;
        // decodeBytes can refuse the data without giving a text, in which case the message says
        // what kind of value was expected.
        if (decodeBytes(msg.args()[2], in, err) != ApduParse::Ok)
            return Outcome::failed("Failed to decode control data: " +
                                   (err.empty() ? std::string("not an array or a text") : err));
        return backend.control(*this, e, *code, in, out);
    });
    // The reply's bytes travel as base64, since JSON has no binary kind; a failure gives an empty
    // text.
    return bj::value(bj::string(ok ? codec::base64Encode(out) : std::string()));
}

Result ReaderTable::getAttribute(const RPCMessage& msg) {
    std::string alias;
    Reader* entry = attachedEntry(msg, alias);
    std::vector<uint8_t> out;
    const auto id = u32Arg(msg, 1);
    const bool ok = withCard(*this, entry, [&](Reader& e) {
        // Checked inside the operation, so that withCard writes and records a bad id like a
        // failure of the backend.
        if (!id) return Outcome::failed("Invalid attribute id");
        return backend.attribute(*this, e, *id, out);
    });
    return bj::value(bj::string(ok ? codec::base64Encode(out) : std::string()));
}

Result ReaderTable::simulateCard(const RPCMessage& msg) {
    std::string name;
    const auto& args = msg.args();
    // A request of the wrong shape is answered false without a record; only a name the backend
    // does not accept is recorded as a failure.
    if (!stringArg(msg, 0, name) || !args[1].is_bool()) return bj::value(false);
    const bool ok = backend.simulateCard(name, args[1].get_bool());
    if (!ok) failed("No mock reader named " + logfmt::quote(name));
    return bj::value(ok);
}

}  // namespace corvane::readers
