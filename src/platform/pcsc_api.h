#pragma once
// The system's PC/SC API: the SCard functions, their types and constants, as
// pcsc-lite gives them on Linux and winscard on Windows. The one header that
// includes the system's PC/SC headers; what one system lacks is defined here,
// so that the service reads the same names on every system.
#include <string>

#if defined(_WIN32)
#include <winscard.h>
#include <winsmcrd.h>
#else
#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

// pcsc-lite's sizes, which winscard leaves to its callers.
#ifndef MAX_ATR_SIZE
#define MAX_ATR_SIZE 33
#endif
#ifndef MAX_READERNAME
#define MAX_READERNAME 128
#endif
#ifndef MAX_BUFFER_SIZE
#define MAX_BUFFER_SIZE 264  // a short command or answer
#endif
// How many readers pcsc-lite's client watches at most in one status change.
#ifndef PCSCLITE_MAX_READERS_CONTEXTS
#define PCSCLITE_MAX_READERS_CONTEXTS 16
#endif
#ifndef SCARD_AUTOALLOCATE
#define SCARD_AUTOALLOCATE (DWORD)(-1)
#endif
// The readers' feature list of PC/SC part 10.
#ifndef CM_IOCTL_GET_FEATURE_REQUEST
#define CM_IOCTL_GET_FEATURE_REQUEST SCARD_CTL_CODE(3400)
#endif

namespace corvane::platform {

// Before the first context. Calls that would wait in the library for another
// handle's transaction come back at once with SCARD_E_SHARING_VIOLATION
// instead, so that the caller does the waiting (on Linux
// PCSCLITE_NO_BLOCKING, unless the environment says otherwise).
void preparePcsc();

// The system's own words for a PC/SC code: "Service not available.".
std::string pcscErrorText(long code);

}  // namespace corvane::platform
