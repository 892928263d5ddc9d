#pragma once
// What Windows' WinSCard says where it differs from what the service, its
// wire and its clients speak (pcsc-lite's values, the same on every system),
// in one table, and the conversions that read it. Plain code with no
// Windows header, so that its tests also run where it is not built for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::platform::winscard {

enum class Kind : uint8_t {
    // SCardStatus's state: on Windows a stage of the card's life (0 to 6),
    // in pcsc-lite a bit for each stage the card has reached.
    cardState,
    // A status code that WinSCard returns for what pcsc-lite calls otherwise.
    status,
    // A protocol word (SCardConnect, SCardReconnect, SCardStatus).
    protocol,
    // A reader control code: Windows' SCARD_CTL_CODE(n) is the device-I/O
    // code CTL_CODE(FILE_DEVICE_SMARTCARD, n, METHOD_BUFFERED,
    // FILE_ANY_ACCESS), pcsc-lite's 0x42000000 + n; every n converts alike.
    controlCode,
};

struct Value {
    Kind kind;
    uint32_t windows;  // what WinSCard says
    uint32_t service;  // what the service and its clients speak
    std::string_view name;
};

// Every other value is the same on both: the other status codes, the
// reader-state flags of SCardGetStatusChange (the high word is the reader's
// count of card events on both, and for the PnP pseudo-reader Windows puts
// the number of readers there, which the caller hands back as it got it: it
// passes unchanged), shares, dispositions, scopes, attribute ids.
inline constexpr Value kValues[] = {
    {Kind::cardState, 0, 0x0001, "SCARD_UNKNOWN"},
    {Kind::cardState, 1, 0x0002, "SCARD_ABSENT"},
    {Kind::cardState, 2, 0x0004, "SCARD_PRESENT"},
    // In position, without power (a card that did not answer the reset).
    {Kind::cardState, 3, 0x0004 | 0x0008, "SCARD_SWALLOWED"},
    {Kind::cardState, 4, 0x0004 | 0x0010, "SCARD_POWERED"},
    {Kind::cardState, 5, 0x0004 | 0x0010 | 0x0020, "SCARD_NEGOTIABLE"},
    {Kind::cardState, 6, 0x0004 | 0x0010 | 0x0040, "SCARD_SPECIFIC"},
    // pcsc-lite has one code for both; 0x8010001F is Windows'
    // SCARD_E_UNEXPECTED, which the service cannot tell apart either.
    {Kind::status, 0x80100022, 0x8010001F, "SCARD_E_UNSUPPORTED_FEATURE"},
    // A reader driver's refusal, which WinSCard hands on as the system's
    // error code (SCardControl, SCardGetAttrib): the driver's
    // STATUS_INVALID_DEVICE_REQUEST, STATUS_NOT_SUPPORTED,
    // STATUS_INVALID_PARAMETER and STATUS_BUFFER_TOO_SMALL.
    {Kind::status, 0x00000001, 0x8010001F, "ERROR_INVALID_FUNCTION"},
    {Kind::status, 0x00000032, 0x8010001F, "ERROR_NOT_SUPPORTED"},
    {Kind::status, 0x00000057, 0x80100004, "ERROR_INVALID_PARAMETER"},
    {Kind::status, 0x0000007A, 0x80100008, "ERROR_INSUFFICIENT_BUFFER"},
    {Kind::status, 0x00000006, 0x80100003, "ERROR_INVALID_HANDLE"},
    {Kind::protocol, 0x00000001, 0x0001, "SCARD_PROTOCOL_T0"},
    {Kind::protocol, 0x00000002, 0x0002, "SCARD_PROTOCOL_T1"},
    {Kind::protocol, 0x00010000, 0x0004, "SCARD_PROTOCOL_RAW"},
    {Kind::controlCode, 0x00313520, 0x42000D48, "CM_IOCTL_GET_FEATURE_REQUEST"},
};

// SCardStatus's state as the service reads it (flags & SCARD_PRESENT...). A
// value past Windows' stages is a bit mask already: Wine hands pcsc-lite's
// on (a mask of one bit below 8 reads as a stage there).
uint32_t serviceCardState(uint32_t windows);

// A status code as the service and its clients know it; 0 stays 0, and a
// code in no row passes as it is.
int32_t serviceStatus(int32_t windows);
// The code WinSCard would have given for a code of the service's (its
// system message is the one to show): the first row's, or the code itself.
int32_t windowsStatus(int32_t service);

// Protocol words, bit by bit: bits of no row pass as they are (0, none; and
// SCARD_PROTOCOL_T15, which Windows lacks, stays what it is).
uint32_t serviceProtocols(uint32_t windows);
uint32_t windowsProtocols(uint32_t service);

// Reader control codes. Codes of neither form pass as they are.
uint32_t windowsControlCode(uint32_t service);
uint32_t serviceControlCode(uint32_t windows);
// The answer to the feature query (tag, length 4, the feature's code
// big-endian, one after another): each code put into the service's form, so
// that a caller compares them with the codes it sends; anything else in the
// list is left as it is.
void serviceFeatureCodes(std::span<uint8_t> features);

// The row of a value of the service's, for its name (the first of several).
const Value* serviceRow(Kind kind, uint32_t service);

}  // namespace corvane::platform::winscard
