#pragma once
// The reader table of one connection: its aliases and card states, its PC/SC
// worker (real mode) and the handlers of the RPC methods.
//
// Threads: the table belongs to its connection's I/O thread (executor).
// Handlers run where their row in the method table says (methods.h): on that
// I/O thread, or on the connection's PC/SC worker, which makes every call on
// the connection's context and card handles, in request order. Requests of a
// connection are handled one at a time, so handlers never run side by side;
// encoding jobs run beside them on the I/O thread.
//
// Locks: mu guards readers, cardStates and the fields of the entries. It is
// held only for lookups and changes, never across a PC/SC call, a frame write
// or while hub.mu is taken, so the I/O thread never waits for PC/SC.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "connection/rpc.h"
#include "readers/reader.h"

namespace corvane::pcsc {
class Worker;
}

namespace corvane::readers {

struct Backend;

// Sends a notification frame on the table's connection. Safe from any thread;
// a frame for a connection that has ended is dropped. A bounded frame (a
// reader event) counts against the connection's queue bound.
using Notify = std::function<void(std::string frame, bool bounded)>;

// The last failure of a connection, for "GetLastError".
struct Failure {
    std::string code;     // "0x8010000C", or "" when no PC/SC call failed
    std::string message;  // the reason in words
    std::string method;   // the method that failed
};

using Result = std::optional<boost::json::value>;  // nothing: no "result" member

class ReaderTable : public std::enable_shared_from_this<ReaderTable> {
public:
    ReaderTable(const Backend& backend, std::string deviceID, boost::asio::any_io_executor ex,
                Notify notify);
    ~ReaderTable();
    ReaderTable(const ReaderTable&) = delete;
    ReaderTable& operator=(const ReaderTable&) = delete;

    const Backend& backend;
    const std::string deviceID;
    const boost::asio::any_io_executor executor;
    const Notify notify;

    std::mutex mu;
    std::map<std::string, Reader> readers;
    std::map<std::string, bool> cardStates;

    // Reader table and reader fields.
    Result connectToReader(const connection::RPCMessage& msg);
    Result disconnectFromReader(const connection::RPCMessage& msg);
    Result getDeviceName(const connection::RPCMessage& msg);
    Result getDeviceType(const connection::RPCMessage& msg);
    Result setCardType(const connection::RPCMessage& msg);
    Result getCardType(const connection::RPCMessage& msg);
    Result createCardContext(const connection::RPCMessage& msg);
    Result destroyCardContext(const connection::RPCMessage& msg);
    // Card connection.
    Result connectToCard(const connection::RPCMessage& msg);
    Result isConnectedToCard(const connection::RPCMessage& msg);
    Result disconnectFromCard(const connection::RPCMessage& msg);
    // APDU exchange.
    Result sendRawCmd(const connection::RPCMessage& msg);
    // Presence waits: each runs on a PC/SC worker of its own (real mode).
    Result waitCardInsertion(const connection::RPCMessage& msg);
    Result waitCardRemoval(const connection::RPCMessage& msg);
    // Encoding jobs: starts one and answers its process id.
    Result encodeFromQueue(const connection::RPCMessage& msg);
    Result getChipIdentifier(const connection::RPCMessage& msg);

    // Readers as a workstation has them.
    Result listReaders(const connection::RPCMessage& msg);
    Result attachReader(const connection::RPCMessage& msg);
    Result getCardStatus(const connection::RPCMessage& msg);
    Result watchReaders(const connection::RPCMessage& msg);
    Result cancelWaitMethod(const connection::RPCMessage& msg);
    Result beginTransaction(const connection::RPCMessage& msg);
    Result endTransaction(const connection::RPCMessage& msg);
    Result control(const connection::RPCMessage& msg);
    Result getAttribute(const connection::RPCMessage& msg);
    Result getLastError(const connection::RPCMessage& msg);
    Result simulateCard(const connection::RPCMessage& msg);

    // Records a failure of the method being answered on this thread (see
    // MethodScope), for "GetLastError"; from any thread.
    void failed(std::string message, const pcsc::Status& st = {});
    void failedAs(std::string method, std::string message, const pcsc::Status& st = {});

    // The connection's PC/SC worker; on the I/O thread. Made on first use;
    // nullptr, with the limit line written, when every context is in use.
    pcsc::Worker* worker();
    // The worker of the wait in flight, so that it can be cancelled.
    void setWait(std::unique_ptr<pcsc::Worker> w);
    std::unique_ptr<pcsc::Worker> takeWait();
    // Ends the wait in flight: it answers false. True when there was one.
    bool cancelWait();

    // The connection has ended: cancels the wait in flight, and releases the
    // card handles and the context on the worker. Nothing is written to the
    // connection afterwards.
    void close();
    bool closed() const { return closed_; }

    // Encoding jobs in flight; on the I/O thread.
    int jobs = 0;

    // The entry under the alias of argument 0, or nullptr; the second form
    // writes "Reader not found" and records it.
    Reader* entryFor(const connection::RPCMessage& msg, std::string& alias);
    Reader* attachedEntry(const connection::RPCMessage& msg, std::string& alias);

private:
    // ConnectToReader and AttachReader: a new entry under alias.
    Result attach(const std::string& alias, const std::string* byName);

    std::unique_ptr<pcsc::Worker> worker_;
    std::mutex failureMu_;
    Failure failure_;
    bool watching_ = false;  // on the I/O thread
    std::mutex waitMu_;      // guards wait_, which cancelWait may reach from the read loop
    std::unique_ptr<pcsc::Worker> wait_;
    bool waitCancelled_ = false;
    bool closed_ = false;

public:
    // For handlers: the wait in flight was cancelled (and why it ended).
    bool waitWasCancelled();
};

// The method a thread is answering, for the failures it records.
struct MethodScope {
    explicit MethodScope(std::string_view method);
    ~MethodScope();
    static std::string_view current();

private:
    std::string_view saved_;
};

// A connection's table, on the backend start-up chose.
std::shared_ptr<ReaderTable> makeTable(std::string deviceID, boost::asio::any_io_executor ex,
                                       Notify notify);

// Argument i as a text; false when it is missing or of another JSON kind (a
// request of the wrong kind is answered like one without the argument).
bool stringArg(const connection::RPCMessage& msg, std::size_t i, std::string& out);

// A name for the kind of a JSON value, as JSON names it, for %T.
const char* typeName(const boost::json::value& v);

// The line written when every PC/SC context is in use.
void logContextLimit(const std::string& deviceID);

}  // namespace corvane::readers
