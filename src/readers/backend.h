#pragma once
// The three ways the service reaches readers, chosen once at start-up by the
// settings' mode: the PC/SC service, the mock readers that need no hardware,
// or the simulated readers of a card script. A backend decides where a
// call runs, gives handlers the connection's PC/SC context, and holds the few
// operations that the modes do differently, each with the log lines it owes.
// Handlers call it and never ask which mode is on.
//
// Everything else a handler does with a card goes through the PC/SC wrappers
// (pcsc/pcsc.h), which in mock mode reach the mock readers (mock_pcsc.h): a
// handler written once answers in both modes.
//
// Where operations run: with the PC/SC backend on the connection's PC/SC
// worker (or a wait's own worker), never on an I/O thread, except run() and
// the watch operations, which only hand work to a thread; with the mock
// backend at once, on the I/O thread. A Runs::Context call (the SCard
// methods) runs on the worker of the context it names, which its handler
// chooses first on the calling thread (ContextRoute); the mock backend runs
// it at once too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/function_ref.h"
#include "common/settings.h"
#include "pcsc/pcsc.h"
#include "readers/calls.h"

namespace corvane::readers {

struct Client;
struct Reader;

struct ReaderChoice {
    std::string name;
    int64_t index = 0;
};

// What a presence wait is after, fixed before it starts waiting.
struct WaitPlan {
    bool insertion = true;  // else removal
    std::string alias;      // the entry's alias
    std::string deviceName;
    int64_t timeout = -1;  // as the log lines print it
};

// The outcome of an operation on a card: a failure has a reason, and a
// PC/SC status when a call failed.
struct Outcome {
    bool ok = true;
    pcsc::Status status;
    std::string reason;
    static Outcome failed(std::string why, pcsc::Status st = {}) {
        return {false, st, std::move(why)};
    }
};

// What a call on an entry's card answered, as an outcome: a failure reads
// "<what> on reader <alias> failed: <pcsc error>".
Outcome called(const char* what, const Reader& entry, const pcsc::Status& st);

using ContextCall = FunctionRef<pcsc::Status(const pcsc::Context&)>;

struct Backend {
    // Whether a call of this kind is made at once on the I/O thread, so that
    // its answer needs no other thread.
    bool (*atOnce)(const Client& c, Runs runs);
    // Makes the call where calls of its kind are made and resumes on the
    // client's executor with its answer.
    boost::asio::awaitable<rpc::Result> (*run)(std::shared_ptr<Client> c, Call call);
    // Makes fn's calls on the connection's PC/SC context, where the call
    // runs. A call that finds the PC/SC service restarted is made once more
    // on a context established anew; establishFailure, when given, receives
    // the failure to establish one.
    pcsc::Status (*onContext)(Client& c, ContextCall fn, pcsc::Status* establishFailure);

    // "ConnectToReader" (byName null: the reader at the configured index)
    // and "AttachReader" (the reader of that exact name). Writes every line
    // of the choice and of the attach; nullopt on failure.
    std::optional<ReaderChoice> (*chooseReader)(Client& c, const std::string* byName);
    // "ConnectToCard": opens the entry's card handle when it has none. False
    // on failure, with the lines written; the entry is left as it was.
    bool (*openCard)(Client& c, Reader& entry, const std::string& alias);
    // "DisconnectFromCard": the card connection is marked closed; a
    // transaction on it ends.
    void (*closeCard)(Client& c, Reader& entry);
    // Releases the entry's card handle, if it has one (detaching, replacing,
    // the connection's end); the failure of the release.
    pcsc::Status (*releaseCard)(Client& c, Reader& entry);
    // "SendRawCmd" from its fifth step on: the base64 of the card's answer,
    // or "" on failure.
    std::string (*transmit)(Client& c, Reader& entry, const std::string& alias,
                            const boost::json::value& cmd);
    // A presence wait from its sixth step on.
    bool (*waitForCard)(Client& c, const WaitPlan& plan);
    // "GetAttribute" on an entry that holds a card handle: mock readers say
    // in their own words which attributes they do not keep.
    Outcome (*attribute)(Client& c, Reader& entry, uint32_t id, std::vector<uint8_t>& out);

    // Puts a card into a mock reader or takes it out; false where there is
    // no such reader (and always with real readers).
    bool (*simulateCard)(const std::string& reader, bool present);
    // The first connection starts watching readers, the last one stops; false
    // when watching cannot start (every PC/SC context in use).
    bool (*startWatching)(const std::string& deviceID);
    void (*stopWatching)();
    // "InsertCard": puts the card a card script names into a reader; "" on
    // success, else why not. Null where there is no card script.
    std::string (*insertCard)(const std::string& reader, const std::string& card) = nullptr;
    // "RestoreCard": the reader and its card as the card script starts them;
    // "" on success, else why not. Null where there is no card script.
    std::string (*restoreCard)(const std::string& reader) = nullptr;
};

extern const Backend kMockBackend;
extern const Backend kPcscBackend;
// The simulated readers of a card script (script_backend.cpp).
extern const Backend kScriptBackend;

// Makes the call on the simulated readers (sim_pcsc.h), trying it again
// while it would wait, until the readers change, its time is up or it is
// cancelled: the card script's way, which the mock backend takes for the
// SCard methods.
boost::asio::awaitable<rpc::Result> runSimulated(std::shared_ptr<Client> c, Call call);

// The backend of the settings' mode; in mock mode the PC/SC wrappers are
// pointed at the mock readers (and the simulated readers that keep their
// cards). A card script's readers are installed by start-up, which read the
// script (sim::install). The service calls it once, before the first
// connection.
const Backend& prepareBackend(const Settings& settings);
// The backend of a connection under these settings.
const Backend& backendFor(const Settings& settings);

}  // namespace corvane::readers
