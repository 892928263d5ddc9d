#pragma once
// WinSCard's own entry points, which the service's (platform/pcsc_winscard.h,
// winscard_calls.cpp) call with what goes in and what comes back put into
// the service's values (pcsc_map.h): status codes, SCardStatus's state,
// protocols, control codes and the feature list, the protocol attributes.
// Only winscard_system.cpp names WinSCard's functions themselves.
#include <windows.h>
#include <winscard.h>

namespace corvane::platform::winscard {

// WinSCard's, until a test points them at a scripted PC/SC layer that
// answers as Windows does, for what Wine (which hands pcsc-lite's values on)
// cannot show.
struct System {
    LONG (*establishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    LONG (*releaseContext)(SCARDCONTEXT);
    LONG (*listReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    LONG (*connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    LONG (*reconnect)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
    LONG (*disconnect)(SCARDHANDLE, DWORD);
    LONG(*transmit)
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
System& system();

}  // namespace corvane::platform::winscard
