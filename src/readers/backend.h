#pragma once
// The two ways the service reaches readers, chosen once at start-up: the PC/SC
// service, or mock readers that need no hardware. A backend is a table of the
// operations that differ between the two, each with the log lines it owes;
// handlers call these and never ask which mode is on.
//
// Every operation is called where the handler runs: for the PC/SC backend on
// the connection's PC/SC worker (or a wait's own worker), never on an I/O
// thread; the watch operations excepted, which only start or stop a thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pcsc/pcsc.h"

namespace corvane::readers {

class ReaderTable;
struct Reader;

struct ReaderChoice {
    std::string name;
    int64_t index = 0;
};

// A reader as "ListReaders" shows it.
struct ReaderInfo {
    std::string name;
    bool cardPresent = false;
    std::vector<uint8_t> atr;
};

// The card of an entry as "GetCardStatus" shows it.
struct CardStatus {
    bool cardPresent = false;
    bool connected = false;  // a live card handle is held
    std::string protocol;    // "T=0", "T=1", "RAW" or ""
    std::vector<uint8_t> atr;
};

// What a presence wait is after, fixed before it starts waiting.
struct WaitPlan {
    bool insertion = true;  // else removal
    std::string alias;      // the entry's alias
    std::string deviceName;
    int64_t timeout = -1;  // as the log lines print it
};

// The outcome of an operation on a card: a failure has a reason (and a PC/SC
// status when a call failed).
struct Outcome {
    bool ok = true;
    pcsc::Status status;
    std::string reason;
    static Outcome failed(std::string why, pcsc::Status st = {}) {
        return {false, st, std::move(why)};
    }
};

struct Backend {
    // Worker rows of the method table run on a PC/SC worker; false: inline
    // on the I/O thread.
    bool usesWorkers;

    // "ConnectToReader" (byName null: the reader at the configured index)
    // and "AttachReader" (the reader of that exact name). Writes every line
    // of the choice and of the attach; nullopt on failure.
    std::optional<ReaderChoice> (*chooseReader)(ReaderTable&, const std::string* byName);

    // The readers in the PC/SC service's order. False when the listing
    // failed (logged, and recorded as the table's last failure).
    bool (*listReaders)(ReaderTable&, std::vector<ReaderInfo>&);

    // Opens the entry's card handle when it has none. False on failure, with
    // the lines written; the entry is left as it was.
    bool (*openCard)(ReaderTable&, Reader&, const std::string& alias);
    // Releases the entry's card handle, if it has one (detaching, replacing,
    // the connection's end); the failure of the release.
    pcsc::Status (*releaseCard)(ReaderTable&, Reader&);

    // "SendRawCmd" from its fifth step on: the base64 of the card's answer,
    // or "" on failure.
    std::string (*transmit)(ReaderTable&, Reader&, const std::string& alias,
                            const boost::json::value& cmd);

    // A presence wait from its sixth step on.
    bool (*waitForCard)(ReaderTable&, const WaitPlan&);

    CardStatus (*cardStatus)(ReaderTable&, Reader&);
    Outcome (*beginTransaction)(ReaderTable&, Reader&);
    Outcome (*endTransaction)(ReaderTable&, Reader&);
    Outcome (*control)(ReaderTable&, Reader&, uint32_t code, const std::vector<uint8_t>& in,
                       std::vector<uint8_t>& out);
    Outcome (*attribute)(ReaderTable&, Reader&, uint32_t id, std::vector<uint8_t>& out);

    // Puts a card into a mock reader or takes it out; false where there is
    // no such reader (and always with real readers).
    bool (*simulateCard)(const std::string& reader, bool present);

    // The first connection starts watching readers, the last one stops; false
    // when watching cannot start (every PC/SC context in use).
    bool (*startWatching)(const std::string& deviceID);
    void (*stopWatching)();
};

// The configured reader index when it lies within a list of n, else 0.
inline int64_t clampIndex(int64_t index, std::size_t n) {
    return index >= 0 && index < static_cast<int64_t>(n) ? index : 0;
}

extern const Backend kMockBackend;
extern const Backend kPcscBackend;

// The backend start-up chose.
const Backend& backend();
void chooseBackend(bool mock);

}  // namespace corvane::readers
