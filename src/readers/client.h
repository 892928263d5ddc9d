#pragma once
// One connection as the reader handlers see it: its reader table, its last
// failure, its PC/SC threads (real mode), whether it watches readers and how
// many encoding jobs it runs, and the way back to it (notify). The session
// makes one on the connection's first request; requests in flight, jobs and
// the watchers keep it while they need it.
//
// Threads: made, used by jobs and closed on the connection's I/O thread
// (executor); handlers run where the backend runs their kind of call. Those
// of one connection never run side by side.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.h"
#include "common/settings.h"
#include "pcsc/pcsc.h"
#include "readers/contexts.h"
#include "readers/failure.h"
#include "readers/pcsc_threads.h"
#include "readers/reader_table.h"

namespace corvane::readers {

struct Backend;

// Sends a notification frame on the connection. Safe from any thread; a
// frame for a connection that has ended is dropped. A bounded frame (a
// reader event) counts against the connection's queue bound.
using Notify = std::function<void(std::string frame, bool bounded)>;

struct Client : std::enable_shared_from_this<Client> {
    // ownsContext: the connection's thread has a PC/SC context of its own
    // and makes the connection's calls itself.
    // page: the origin group of a page's connections ("o:..."), which
    // share what they hold; a client without an origin is a page of its own.
    Client(const Backend& backend, const Settings& settings, std::string deviceID,
           boost::asio::any_io_executor executor, Notify notify, bool ownsContext = false,
           const std::string& page = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Backend& backend;
    const Settings& settings;
    const std::string deviceID;
    const boost::asio::any_io_executor executor;
    const Notify notify;
    const bool ownsContext;
    // The page it serves, for pcsc::Party: never 0.
    const uint64_t page;
    // The share of the log this connection's lines may take: dispatch counts
    // every line its handlers write. What it dropped is reported at the
    // latest when the client goes.
    LogQuota logQuota{deviceID};

    ReaderTable table;
    // The aliases' card handles open now; their contexts' threads read it
    // too (the entries are the handlers' alone).
    const std::shared_ptr<std::atomic<std::size_t>> cardsOpen =
        std::make_shared<std::atomic<std::size_t>>(0);
    LastFailure failures;
    PcscThreads threads;
    // The contexts of the SCard methods and their handles (scard.h).
    ScardContexts contexts;
    bool watching = false;  // on the I/O thread
    int jobs = 0;           // encoding jobs in flight; on the I/O thread
    // Ends transactions held past their time (transactions.cpp); on the I/O thread.
    std::unique_ptr<boost::asio::steady_timer> transactionTimer;
    bool watchingTransactions = false;
    // What wakes the calls of this connection that wait for the simulated
    // readers to change, so that they end with the connection; on the I/O
    // thread.
    std::list<std::function<void()>> wakeOnClose;

    // Records a failure of the method the calling thread is answering.
    void failed(std::string message, const pcsc::Status& st = {});

    // Makes fn's PC/SC calls on the connection's context (see
    // Backend::onContext).
    template <class F>
    pcsc::Status onContext(F&& fn, pcsc::Status* establishFailure = nullptr);

    // Ends the wait in flight, which then answers false; true when there was
    // one.
    bool cancelWait() { return threads.cancelWait(); }

    // The connection has ended: its wait is cancelled, it stops watching, and
    // its cards and context are released on its worker; the SCard contexts'
    // waits are cancelled and their handles and contexts released on their
    // own threads. Nothing is sent to the connection afterwards.
    void close();
};

// transactions.cpp: from a PC/SC thread once a transaction has begun, the
// connection's I/O thread keeps a timer that ends its transactions held past
// their time, with the card reset (endOverdueTransactions, on the PC/SC
// thread: when the next is due, or max).
void watchTransactions(Client& c);
// Runs a watch of c's on its I/O thread; what escapes it is logged.
void spawnWatch(Client& c, boost::asio::awaitable<void> task);
std::chrono::steady_clock::time_point endOverdueTransactions(Client& c);
// Why a call on the entry under alias would wait for a transaction this
// connection holds itself (through another alias or one of its contexts),
// or "": such a call would never end, so it is refused.
std::string ownTransactionBlocks(Client& c, const Reader& e, const std::string& alias);

// A connection's client on the backend of the settings.
std::shared_ptr<Client> makeClient(const Settings& settings, std::string deviceID,
                                   boost::asio::any_io_executor executor, Notify notify,
                                   bool ownsContext = false, const std::string& page = {});

}  // namespace corvane::readers

#include "readers/backend.h"

namespace corvane::readers {

template <class F>
pcsc::Status Client::onContext(F&& fn, pcsc::Status* establishFailure) {
    return backend.onContext(*this, ContextCall(fn), establishFailure);
}

}  // namespace corvane::readers
