#pragma once
// The mock readers, as a PC/SC service of their own: three invented readers,
// each holding a card only after a client put one in ("SimulateCard"). In
// mock mode the PC/SC wrappers reach these entry points instead of
// pcsc-lite's (install()), so a handler written once answers in both modes.
//
// Which reader holds a card is kept by a card script of their own
// (builtInScript(), on the simulated readers of sim_pcsc.h): the alias
// methods reach the mock readers' entry points, which answer every call at
// once on the caller's thread (a status change with nothing new answers
// SCARD_E_TIMEOUT at once, whatever its time limit), while the SCard methods'
// contexts are the simulated readers', where waits wait and transactions
// hold, as with any card script. The entry points tell the two apart by the
// context or handle they are given (sim::owns), and a context established
// in a simulated call (sim::Attempt) is the simulated readers'. The readers
// belong to the whole service, as a workstation's do; thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/card_script.h"

namespace corvane::readers::mock {

inline constexpr const char* kNames[] = {"ACS ACR122U PICC Interface", "Gemalto PC Twin Reader",
                                         "SCR3310 USB Smart Card Reader"};
inline constexpr std::size_t kReaders = std::size(kNames);
// The ATR of a simulated card (a contactless memory card, by PC/SC part 3).
extern const std::vector<uint8_t> kAtr;
// What the vendor-name attribute reads.
inline constexpr const char* kVendor = "Corvane mock";

// The index of a mock reader's name, or -1.
int indexOf(const std::string& name);

// The name of the card SimulateCard puts in, for InsertCard.
inline constexpr const char* kCardName = "mock";

// Puts a card into the reader or takes it out, without an event to
// watchers. False for a name that is no mock reader; changed tells whether
// the reader's state changed.
bool setCard(const std::string& reader, bool present, bool& changed);

// The card script of the mock readers: the three readers, empty at start,
// and the card SimulateCard puts in, which answers 61 00 to every command.
std::shared_ptr<const script::Script> builtInScript();

// Points the PC/SC wrappers at the mock readers (and the simulated readers
// of builtInScript(), installed first), for the rest of the process.
void install();

}  // namespace corvane::readers::mock
