#pragma once
// Windows' part of the PC/SC API, included by pcsc_api.h after WinSCard's
// headers: the names whose value differs there get the value the service
// speaks on every system (platform/windows/pcsc_map.h has both), and the
// SCard calls the service makes go, by WinSCard's names, to entry points
// that call WinSCard and convert between the two
// (platform/windows/winscard_calls.cpp).
#if !defined(_WIN32)
#error "WinSCard's part of the PC/SC API, for Windows alone"
#endif

namespace corvane::platform::winscard {

LONG establishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
LONG releaseContext(SCARDCONTEXT context);
LONG listReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD size);
LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD preferred, LPSCARDHANDLE card,
             LPDWORD active);
LONG reconnect(SCARDHANDLE card, DWORD share, DWORD preferred, DWORD initialization,
               LPDWORD active);
LONG disconnect(SCARDHANDLE card, DWORD disposition);
LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command, DWORD size,
              SCARD_IO_REQUEST* receivePci, LPBYTE answer, LPDWORD answerSize);
LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states, DWORD count);
LONG status(SCARDHANDLE card, LPSTR reader, LPDWORD readerSize, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrSize);
LONG cancel(SCARDCONTEXT context);
LONG beginTransaction(SCARDHANDLE card);
LONG endTransaction(SCARDHANDLE card, DWORD disposition);
LONG control(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
             LPDWORD returned);
LONG getAttrib(SCARDHANDLE card, DWORD id, LPBYTE value, LPDWORD size);
LONG setAttrib(SCARDHANDLE card, DWORD id, LPCBYTE value, DWORD size);

}  // namespace corvane::platform::winscard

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
