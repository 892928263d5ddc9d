#pragma once
// The mock readers, as a PC/SC service of their own: three invented readers,
// each holding a card only after a client put one in ("SimulateCard"). In
// mock mode the PC/SC wrappers reach these entry points instead of
// pcsc-lite's (install()), so a handler written once answers in both modes.
// Every call answers at once, on the caller's thread: nothing here waits,
// and a status-change call with nothing new answers SCARD_E_TIMEOUT at once,
// whatever its time limit. The readers belong to the whole service, as a
// workstation's do; thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Puts a card into the reader or takes it out. False for a name that is no
// mock reader; changed tells whether the reader's state changed.
bool setCard(const std::string& reader, bool present, bool& changed);

// Points the PC/SC wrappers at the mock readers, for the rest of the process.
void install();

}  // namespace corvane::readers::mock
