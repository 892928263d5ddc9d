#pragma once
// The SCard calls the service makes on Windows: WinSCard's, with what goes in
// and what comes back put into the service's values (pcsc_map.h): status
// codes, SCardStatus's state, protocols, control codes and the feature list,
// the protocol attributes. The service reaches them by WinSCard's names
// (pcsc_names.h).
#include <windows.h>
#include <winscard.h>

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

// WinSCard's own entry points, which those above call. A test points them
// at a scripted PC/SC layer that answers as Windows does, for what Wine
// (which hands pcsc-lite's values on) cannot show.
struct System {
    LONG (*establishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    LONG (*releaseContext)(SCARDCONTEXT);
    LONG (*listReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    LONG (*connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    LONG (*reconnect)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
    LONG (*disconnect)(SCARDHANDLE, DWORD);
    LONG (*transmit)
    (SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
    LONG (*getStatusChange)(SCARDCONTEXT, DWORD, SCARD_READERSTATEA*, DWORD);
    LONG (*status)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
    LONG (*cancel)(SCARDCONTEXT);
    LONG (*beginTransaction)(SCARDHANDLE);
    LONG (*endTransaction)(SCARDHANDLE, DWORD);
    LONG (*control)(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD);
    LONG (*getAttrib)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
    LONG (*setAttrib)(SCARDHANDLE, DWORD, LPCBYTE, DWORD);
};
// WinSCard's, until a test changes them.
System& system();

}  // namespace corvane::platform::winscard
