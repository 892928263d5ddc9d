#pragma once
// SCardGetStatusChange worked out in the service: what pcsc-lite's client
// library answers a context for the reader states it is given, from the
// readers as pcscd reports them, so that one PC/SC context can answer the
// status changes of many (readers/status_waits.h). The library makes a
// status change in passes over the states it was given: one when the call
// starts and one each time pcscd reports a change, until a pass finds a
// state that differs from what the caller knows, the time limit passes or
// the call is cancelled; pass() is that pass, rule for rule, and the
// end-to-end tests hold its answers against the library's own at the same
// moment.
//
// Plain values and functions: no lock, no thread of their own. readReaders
// makes PC/SC calls on the context it is given, on that context's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pcsc/pcsc.h"

namespace corvane::pcsc {

// One reader as pcscd reports it, which is all a pass reads of it.
struct ReaderNow {
    std::string name;
    enum class Card : uint8_t { Absent, Present, Neither };
    Card card = Card::Neither;  // Neither: a reader pcscd has not read yet
    bool mute = false;          // a card that does not answer (SCARD_SWALLOWED)
    bool unavailable = false;   // a reader in a bad state (SCARD_UNKNOWN)
    enum class Use : uint8_t { None, Shared, Exclusive };
    Use use = Use::None;  // what handles hold it, of every program
    uint16_t count = 0;   // its event counter: insertions and removals
    std::vector<uint8_t> atr;
};
using ReadersNow = std::vector<ReaderNow>;

// The readers now, read on ctx: their list, then one status change with a
// time limit of 0 and two states a reader whose answers tell all of the
// above (one unaware, one saying "in use", which tells an empty reader that
// a handle holds from one that none does). before, when given, keeps the
// event counter of a reader in a bad state, which pcsc-lite does not report.
// SCARD_E_NO_READERS_AVAILABLE is no failure: the list is empty.
Status readReaders(const Context& ctx, ReadersNow& out, const ReadersNow* before = nullptr);

// The bits of a current state that a pass reads (beside the event counter
// in the high 16 bits and whether it is 0): a state that differs only in
// others is answered the same.
inline constexpr uint32_t kComparedBits =
    SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT |
    SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE | SCARD_STATE_MUTE;

// One status change in the making, as pcsc-lite's client makes it for a
// context: begun against the readers at the call's start, then passed over
// them at each change until a pass breaks.
struct StatusChange {
    // As asked (name and current state), then answered (event state, ATR).
    std::vector<ReaderState> states;
    // The number of readers when the call began: the PnP pseudo-reader
    // changes when it does.
    std::size_t readersAtStart = 0;

    // The checks before any pass, against the readers at the call's start:
    // an answer (success for no states or only ignored ones, whose states
    // are left as given; SCARD_E_INVALID_PARAMETER past 16 states,
    // SCARD_E_UNKNOWN_READER for a name that is no reader), or nullopt: the
    // event states are cleared and the passes begin.
    std::optional<long> begin(const ReadersNow& now);
    // One pass over the readers now: true when a state differs from the
    // caller's, and the call answers success with the states as they are.
    bool pass(const ReadersNow& now);
};

// The PC/SC pseudo-reader whose state changes when readers come or go, as
// pcsc-lite names it: in any letter case.
bool isPnpReader(const std::string& name);

}  // namespace corvane::pcsc
