// The reader table, its lifecycle and the descriptive fields of its entries.
#include "readers/reader_table.h"

#include <chrono>

#include "common/limits.h"
#include "common/log.h"
#include "common/logfmt.h"
#include "jobs/encoding.h"
#include "pcsc/worker.h"
#include "readers/backend.h"
#include "readers/watchers.h"

namespace corvane::readers {

namespace bj = boost::json;
using connection::RPCMessage;
using logfmt::text;

bool stringArg(const RPCMessage& msg, std::size_t i, std::string& out) {
    const auto& args = msg.args();
    if (i >= args.size() || !args[i].is_string()) return false;
    out.assign(args[i].get_string().data(), args[i].get_string().size());
    return true;
}

const char* typeName(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null:
            return "null";
        case bj::kind::bool_:
            return "boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_:
            return "number";
        case bj::kind::string:
            return "string";
        case bj::kind::array:
            return "array";
        case bj::kind::object:
            return "object";
    }
    return "value";
}

void logContextLimit(const std::string& deviceID) {
    logf("[{}] PC/SC context limit reached ({} in use)", deviceID, pcsc::contextsInUse());
}

namespace {
thread_local std::string_view methodOnThisThread;
}

MethodScope::MethodScope(std::string_view method) : saved_(methodOnThisThread) {
    methodOnThisThread = method;
}
MethodScope::~MethodScope() {
    methodOnThisThread = saved_;
}
std::string_view MethodScope::current() {
    return methodOnThisThread;
}

void ReaderTable::failed(std::string message, const pcsc::Status& st) {
    failedAs(std::string(MethodScope::current()), std::move(message), st);
}

void ReaderTable::failedAs(std::string method, std::string message, const pcsc::Status& st) {
    std::lock_guard lock(failureMu_);
    failure_ = Failure{st.codeText(), std::move(message), std::move(method)};
}

ReaderTable::ReaderTable(const Backend& b, std::string id, boost::asio::any_io_executor ex,
                         Notify n)
    : backend(b), deviceID(std::move(id)), executor(std::move(ex)), notify(std::move(n)) {}

ReaderTable::~ReaderTable() = default;

std::shared_ptr<ReaderTable> makeTable(std::string deviceID, boost::asio::any_io_executor ex,
                                       Notify notify) {
    return std::make_shared<ReaderTable>(backend(), std::move(deviceID), std::move(ex),
                                         std::move(notify));
}

pcsc::Worker* ReaderTable::worker() {
    if (closed_) return nullptr;
    if (!worker_) {
        worker_ = pcsc::Worker::start();
        if (!worker_) logContextLimit(deviceID);
    }
    return worker_.get();
}

void ReaderTable::setWait(std::unique_ptr<pcsc::Worker> w) {
    std::lock_guard lock(waitMu_);
    wait_ = std::move(w);
    waitCancelled_ = false;
    if (closed_) wait_->cancel();
}

std::unique_ptr<pcsc::Worker> ReaderTable::takeWait() {
    std::lock_guard lock(waitMu_);
    return std::move(wait_);
}

bool ReaderTable::cancelWait() {
    std::lock_guard lock(waitMu_);
    if (!wait_ || waitCancelled_) return false;
    waitCancelled_ = true;
    wait_->cancel();
    return true;
}

Result ReaderTable::cancelWaitMethod(const RPCMessage&) {
    return bj::value(cancelWait());
}

Result ReaderTable::getLastError(const RPCMessage&) {
    std::lock_guard lock(failureMu_);
    bj::object o;
    o["code"] = failure_.code;
    o["message"] = failure_.message;
    o["method"] = failure_.method;
    return bj::value(std::move(o));
}

bool ReaderTable::waitWasCancelled() {
    std::lock_guard lock(waitMu_);
    return waitCancelled_;
}

void ReaderTable::close() {
    if (closed_) return;
    closed_ = true;
    cancelWait();
    if (watching_) {
        stopWatching(this);
        watching_ = false;
    }
    if (!worker_) return;
    // Card handles are released on the thread that owns their context; the
    // context goes with the worker once this has run.
    worker_->post([self = shared_from_this()] {
        std::map<std::string, Reader> gone;
        {
            std::lock_guard lock(self->mu);
            gone.swap(self->readers);
        }
        for (auto& [alias, entry] : gone) self->backend.releaseCard(*self, entry);
    });
    worker_.reset();
}

Result ReaderTable::connectToReader(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(false);
    return attach(alias, nullptr);
}

Result ReaderTable::attachReader(const RPCMessage& msg) {
    std::string alias, name;
    if (!stringArg(msg, 0, alias) || !stringArg(msg, 1, name)) return bj::value(false);
    return attach(alias, &name);
}

Result ReaderTable::attach(const std::string& alias, const std::string* byName) {
    std::optional<ReaderChoice> choice = backend.chooseReader(*this, byName);
    if (!choice) return bj::value(false);
    Reader entry;
    entry.Alias = alias;
    entry.DeviceType = "PC/SC";
    entry.DeviceName = choice->name;
    entry.IsConnected = true;
    {
        std::lock_guard lock(mu);
        auto [it, inserted] = readers.try_emplace(alias);
        // A replaced entry's card handle is released here, outside the lock.
        std::swap(it->second, entry);
    }
    backend.releaseCard(*this, entry);
    return bj::value(true);
}

Result ReaderTable::disconnectFromReader(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return std::nullopt;
    std::optional<Reader> gone;
    {
        std::lock_guard lock(mu);
        if (auto it = readers.find(alias); it != readers.end()) {
            gone = std::move(it->second);
            readers.erase(it);
        }
    }
    if (gone) {
        if (pcsc::Status st = backend.releaseCard(*this, *gone); !st.ok()) {
            logf("[{}] Warning: Failed to disconnect from card: {}", deviceID, st.text());
            failed("Failed to disconnect from card: " + st.text(), st);
        }
    }
    logf("[{}] Disconnected from reader: {}", deviceID, text(alias));
    return std::nullopt;
}

namespace {
// A text field of the entry under the alias of argument 0; empty without one.
Result entryText(ReaderTable& t, const RPCMessage& msg, std::string Reader::*field) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(bj::string());
    std::lock_guard lock(t.mu);
    auto it = t.readers.find(alias);
    return bj::value(bj::string(it == t.readers.end() ? std::string() : it->second.*field));
}
}  // namespace

Result ReaderTable::getDeviceName(const RPCMessage& msg) {
    return entryText(*this, msg, &Reader::DeviceName);
}

Result ReaderTable::getDeviceType(const RPCMessage& msg) {
    return entryText(*this, msg, &Reader::DeviceType);
}

Result ReaderTable::setCardType(const RPCMessage& msg) {
    std::string alias, cardType;
    if (!stringArg(msg, 0, alias) || !stringArg(msg, 1, cardType)) return std::nullopt;
    {
        std::lock_guard lock(mu);
        if (auto it = readers.find(alias); it != readers.end()) it->second.CardType = cardType;
    }
    logf("[{}] Card type set to: {} for reader: {}", deviceID, text(cardType), text(alias));
    return std::nullopt;
}

Result ReaderTable::getCardType(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(bj::string("DESFireEV1"));
    std::lock_guard lock(mu);
    auto it = readers.find(alias);
    if (it == readers.end() || it->second.CardType.empty())
        return bj::value(bj::string("DESFireEV1"));
    return bj::value(bj::string(it->second.CardType));
}

Result ReaderTable::createCardContext(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return bj::value(bj::string());
    std::string id;
    {
        std::lock_guard lock(mu);
        auto it = readers.find(alias);
        if (it == readers.end()) return bj::value(bj::string());
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        it->second.CardContext = fmt::format("ctx_{}_{}", alias, secs);
        id = it->second.CardContext;
    }
    logf("[{}] Created card context: {}", deviceID, text(id));
    return bj::value(bj::string(id));
}

Result ReaderTable::destroyCardContext(const RPCMessage& msg) {
    std::string alias;
    if (!stringArg(msg, 0, alias)) return std::nullopt;
    {
        std::lock_guard lock(mu);
        if (auto it = readers.find(alias); it != readers.end()) it->second.CardContext.clear();
    }
    logf("[{}] Destroyed card context for reader: {}", deviceID, text(alias));
    return std::nullopt;
}

Result ReaderTable::encodeFromQueue(const RPCMessage& msg) {
    std::string templateID;
    if (!stringArg(msg, 0, templateID)) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string processID = fmt::format("proc_{}_{}", templateID, ns);
    logf("[{}] Encoding from queue: templateID={}, processID={}", deviceID, text(templateID),
         text(processID));
    if (jobs >= limits().jobsPerConnection)
        jobs::notifyProcessError(*this, processID, "Too many jobs in progress");
    else
        jobs::startEncoding(shared_from_this(), processID, templateID);
    return bj::value(bj::string(processID));
}

Result ReaderTable::getChipIdentifier(const RPCMessage&) {
    return bj::value(bj::string());
}

}  // namespace corvane::readers
