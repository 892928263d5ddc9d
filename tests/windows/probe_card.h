#pragma once
// What the PC/SC probe (winscard_probe.cpp, for Windows) and its card
// (card_main.cpp, on Linux) agree on.
#include <cstdint>

namespace corvane::test::probe {

// The card's answer to reset.
inline constexpr uint8_t kAtr[] = {0x3B, 0x02, 0x14, 0x50};
// The card answers each command with the command itself and then 90 00.
inline constexpr uint8_t kStatusOk[] = {0x90, 0x00};
// The readers pcscd makes of its vpcd entry; the card goes in the first.
inline constexpr const char* kReaders[] = {"Virtual PCD 00 00", "Virtual PCD 00 01"};

}  // namespace corvane::test::probe
