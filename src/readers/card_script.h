#pragma once
// A card script: the readers of a simulated workstation, the cards that may
// be put into them and how each card answers, the failures to inject and the
// insertions and removals due at set times. docs/virtual-cards.md describes
// the file. Loading checks the whole file and names the place of the first
// fault in it; a loaded script never changes.
//
// CardState is one card's behaviour while it lives in a reader: its answer
// table with the position of each sequence and its PIN. The simulated readers
// use it, and so does the tests' virtual card behind pcscd, so that both
// answer from one table.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::readers::script {

using Bytes = std::vector<uint8_t>;

// One row of a card's answer table.
struct Rule {
    Bytes command;        // the command, or its first bytes when prefix
    bool prefix = false;  // matched by its first bytes
    // Successive answers to the command asked again and again; after the
    // last one the last repeats, or with cycle the first comes again.
    std::vector<Bytes> answers;
    bool cycle = false;
    // Answered 69 82 until the card's PIN was verified since its last reset.
    bool needsPin = false;
};

// A PIN the card checks: VERIFY (the command's four header bytes) with the
// value as its data.
struct Pin {
    Bytes header;  // CLA INS P1 P2
    Bytes value;
    int tries = 3;
};

struct CardDef {
    std::string name;
    Bytes atr;
    uint32_t protocol = 2;  // SCARD_PROTOCOL_T0 (1) or T1 (2)
    std::vector<Rule> rules;
    Bytes fallback{0x6D, 0x00};  // the answer to a command no rule matches
    std::optional<Pin> pin;
    // The first exact row of each command, so that a long table answers as
    // fast as a short one; the prefix rows, in order.
    std::unordered_map<std::string, std::size_t> exact;  // by the command's bytes
    std::vector<std::size_t> prefixes;
};

struct ReaderDef {
    std::string name;
    std::string card;     // the card it holds at start, or "" for none
    std::string spare;    // the card SimulateCard puts in: card, else the file's first
    bool ejects = false;  // a disposition of eject takes the card out
    std::map<uint32_t, Bytes> control;     // answers by control code
    std::map<uint32_t, Bytes> attributes;  // attribute values by id
};

// The calls whose n-th one may be made to fail, and their names in a
// script, in one table (its rows in the order of the enum).
enum class FaultableCall : uint8_t {
    Connect,
    Reconnect,
    Disconnect,
    Transmit,
    Control,
    Status,
    GetAttrib,
    BeginTransaction,
    EndTransaction,
};
struct FaultableCallName {
    FaultableCall call;
    std::string_view name;
};
inline constexpr FaultableCallName kFaultableCalls[] = {
    {FaultableCall::Connect, "connect"},
    {FaultableCall::Reconnect, "reconnect"},
    {FaultableCall::Disconnect, "disconnect"},
    {FaultableCall::Transmit, "transmit"},
    {FaultableCall::Control, "control"},
    {FaultableCall::Status, "status"},
    {FaultableCall::GetAttrib, "getAttrib"},
    {FaultableCall::BeginTransaction, "beginTransaction"},
    {FaultableCall::EndTransaction, "endTransaction"},
};
inline constexpr std::size_t kFaultableCallCount = std::size(kFaultableCalls);
static_assert(
    [] {
        for (std::size_t i = 0; i < kFaultableCallCount; ++i)
            if (static_cast<std::size_t>(kFaultableCalls[i].call) != i) return false;
        return static_cast<std::size_t>(FaultableCall::EndTransaction) + 1 == kFaultableCallCount;
    }(),
    "one row for each faultable call, in the enum's order");
std::string_view callName(FaultableCall c);

// The n-th call of a kind on a reader (counted from 1 over every handle and
// connection) answers status; with removeCard the card is taken out while
// the call is in the reader instead.
struct Fault {
    std::string reader;
    FaultableCall call = FaultableCall::Transmit;
    uint64_t nth = 1;
    long status = 0;
    bool removeCard = false;
};

// At atMs after start, card is put into reader, or the reader is emptied
// when card is "".
struct Event {
    int64_t atMs = 0;
    std::string reader;
    std::string card;
};

struct Script {
    std::string path;
    std::vector<CardDef> cards;
    std::vector<ReaderDef> readers;
    std::vector<Fault> faults;
    std::vector<Event> schedule;

    const CardDef* card(std::string_view name) const;
    // The reader's index, or -1.
    int reader(std::string_view name) const;
};

// A script or, when it cannot be used, why: "<path>:<line>:<column>: <what>"
// for text that is not JSON, "<path>: at <JSON pointer>: <what>" for the rest.
struct Loaded {
    std::shared_ptr<const Script> script;
    std::string error;
};
Loaded load(const std::string& path);
// The same from the file's text, path naming it in the errors.
Loaded parse(std::string_view text, const std::string& path);

// A card's behaviour: its answers, the place of each sequence, the PIN's
// state. Not thread-safe; the simulated readers keep each under their lock.
class CardState {
public:
    explicit CardState(const CardDef& def);
    const CardDef& def() const { return *def_; }
    // The card's answer to one command APDU.
    void answer(std::span<const uint8_t> apdu, Bytes& out);
    // A reset or a power cycle: sequences start over and a verified PIN must
    // be verified again. The tries left stay, as a card keeps them.
    void reset();

private:
    void verify(std::span<const uint8_t> apdu, Bytes& out);
    const CardDef* def_;
    std::vector<std::size_t> next_;  // the next answer of each rule
    int triesLeft_ = 0;
    bool verified_ = false;
};

}  // namespace corvane::readers::script
