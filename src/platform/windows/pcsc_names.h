#pragma once
// On Windows, after WinSCard's headers: the names whose value differs there
// get the value the service speaks on every system (pcsc_map.h has both),
// and the SCard calls the service makes go to the entry points that convert
// between the two (winscard_calls.h).
#include <winscard.h>
#include <winsmcrd.h>

#include "platform/windows/winscard_calls.h"

// SCardStatus's state word, a bit for each stage the card has reached.
#undef SCARD_UNKNOWN
#undef SCARD_ABSENT
#undef SCARD_PRESENT
#undef SCARD_SWALLOWED
#undef SCARD_POWERED
#undef SCARD_NEGOTIABLE
#undef SCARD_SPECIFIC
#define SCARD_UNKNOWN 0x0001
#define SCARD_ABSENT 0x0002
#define SCARD_PRESENT 0x0004
#define SCARD_SWALLOWED 0x0008
#define SCARD_POWERED 0x0010
#define SCARD_NEGOTIABLE 0x0020
#define SCARD_SPECIFIC 0x0040

#undef SCARD_E_UNSUPPORTED_FEATURE
#define SCARD_E_UNSUPPORTED_FEATURE ((LONG)0x8010001F)

#undef SCARD_PROTOCOL_RAW
#define SCARD_PROTOCOL_RAW 0x0004
#ifndef SCARD_PROTOCOL_T15
#define SCARD_PROTOCOL_T15 0x0008
#endif

#undef SCARD_CTL_CODE
#define SCARD_CTL_CODE(code) (0x42000000 + (code))
#undef CM_IOCTL_GET_FEATURE_REQUEST
#define CM_IOCTL_GET_FEATURE_REQUEST SCARD_CTL_CODE(3400)

#undef SCardEstablishContext
#undef SCardReleaseContext
#undef SCardListReaders
#undef SCardConnect
#undef SCardReconnect
#undef SCardDisconnect
#undef SCardTransmit
#undef SCardGetStatusChange
#undef SCardStatus
#undef SCardCancel
#undef SCardBeginTransaction
#undef SCardEndTransaction
#undef SCardControl
#undef SCardGetAttrib
#undef SCardSetAttrib
#define SCardEstablishContext ::corvane::platform::winscard::establishContext
#define SCardReleaseContext ::corvane::platform::winscard::releaseContext
#define SCardListReaders ::corvane::platform::winscard::listReaders
#define SCardConnect ::corvane::platform::winscard::connect
#define SCardReconnect ::corvane::platform::winscard::reconnect
#define SCardDisconnect ::corvane::platform::winscard::disconnect
#define SCardTransmit ::corvane::platform::winscard::transmit
#define SCardGetStatusChange ::corvane::platform::winscard::getStatusChange
#define SCardStatus ::corvane::platform::winscard::status
#define SCardCancel ::corvane::platform::winscard::cancel
#define SCardBeginTransaction ::corvane::platform::winscard::beginTransaction
#define SCardEndTransaction ::corvane::platform::winscard::endTransaction
#define SCardControl ::corvane::platform::winscard::control
#define SCardGetAttrib ::corvane::platform::winscard::getAttrib
#define SCardSetAttrib ::corvane::platform::winscard::setAttrib
