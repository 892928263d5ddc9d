// The service's SCard entry points on Windows (platform/pcsc_winscard.h).
#include "platform/windows/winscard_calls.h"

#include <cstdint>
#include <span>

#include "platform/pcsc_api.h"
#include "platform/windows/pcsc_map.h"

namespace corvane::platform::winscard {

namespace {

LONG answer(LONG rc) {
    return serviceStatus(rc);
}

// The attributes whose value is a protocol word, a DWORD.
bool protocolAttribute(DWORD id) {
    return id == SCARD_ATTR_CURRENT_PROTOCOL_TYPE || id == SCARD_ATTR_PROTOCOL_TYPES;
}

DWORD readWord(const BYTE* p) {
    return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24;
}

void writeWord(BYTE* p, DWORD w) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(w >> (8 * i));
}

// pcsc-lite's feature query, the one control code whose answer holds codes.
constexpr uint32_t kFeatureQuery = 0x42000D48;

}  // namespace

LONG establishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
    return answer(system().establishContext(scope, reserved1, reserved2, context));
}

LONG releaseContext(SCARDCONTEXT context) {
    return answer(system().releaseContext(context));
}

LONG listReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD size) {
    return answer(system().listReaders(context, groups, readers, size));
}

LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD preferred, LPSCARDHANDLE card,
             LPDWORD active) {
    const LONG rc =
        system().connect(context, reader, share, windowsProtocols(preferred), card, active);
    if (rc == SCARD_S_SUCCESS && active) *active = serviceProtocols(*active);
    return answer(rc);
}

LONG reconnect(SCARDHANDLE card, DWORD share, DWORD preferred, DWORD initialization,
               LPDWORD active) {
    const LONG rc =
        system().reconnect(card, share, windowsProtocols(preferred), initialization, active);
    if (rc == SCARD_S_SUCCESS && active) *active = serviceProtocols(*active);
    return answer(rc);
}

LONG disconnect(SCARDHANDLE card, DWORD disposition) {
    return answer(system().disconnect(card, disposition));
}

LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command, DWORD size,
              SCARD_IO_REQUEST* receivePci, LPBYTE answerBytes, LPDWORD answerSize) {
    // WinSCard's own PCIs (SCARD_PCI_T0...) carry its protocols already; a
    // header of the caller's own may carry the service's.
    SCARD_IO_REQUEST pci;
    if (sendPci && windowsProtocols(sendPci->dwProtocol) != sendPci->dwProtocol) {
        pci = *sendPci;
        pci.dwProtocol = windowsProtocols(sendPci->dwProtocol);
        sendPci = &pci;
    }
    return answer(
        system().transmit(card, sendPci, command, size, receivePci, answerBytes, answerSize));
}

LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states, DWORD count) {
    const LONG rc = system().getStatusChange(context, timeout, states, count);
    // Windows' readers hold up to 36 bytes of ATR; a driver's length past
    // them is not believed.
    if (rc == SCARD_S_SUCCESS)
        for (DWORD i = 0; i < count; ++i)
            if (states[i].cbAtr > sizeof states[i].rgbAtr)
                states[i].cbAtr = sizeof states[i].rgbAtr;
    return answer(rc);
}

LONG status(SCARDHANDLE card, LPSTR reader, LPDWORD readerSize, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrSize) {
    const LONG rc = system().status(card, reader, readerSize, state, protocol, atr, atrSize);
    if (rc == SCARD_S_SUCCESS) {
        if (state) *state = serviceCardState(*state);
        if (protocol) *protocol = serviceProtocols(*protocol);
    }
    return answer(rc);
}

LONG cancel(SCARDCONTEXT context) {
    return answer(system().cancel(context));
}

LONG beginTransaction(SCARDHANDLE card) {
    return answer(system().beginTransaction(card));
}

LONG endTransaction(SCARDHANDLE card, DWORD disposition) {
    return answer(system().endTransaction(card, disposition));
}

LONG control(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD inSize, LPVOID out, DWORD outSize,
             LPDWORD returned) {
    const LONG rc =
        system().control(card, windowsControlCode(code), in, inSize, out, outSize, returned);
    if (rc == SCARD_S_SUCCESS && code == kFeatureQuery && out && returned)
        serviceFeatureCodes(std::span<uint8_t>(static_cast<uint8_t*>(out),
                                               *returned < outSize ? *returned : outSize));
    return answer(rc);
}

LONG getAttrib(SCARDHANDLE card, DWORD id, LPBYTE value, LPDWORD size) {
    // With SCARD_AUTOALLOCATE value points at the pointer to the memory
    // WinSCard allocates: the service does not ask for it, and it is not
    // converted.
    const bool allocated = size && *size == SCARD_AUTOALLOCATE;
    const LONG rc = system().getAttrib(card, id, value, size);
    if (rc == SCARD_S_SUCCESS && !allocated && protocolAttribute(id) && value && *size == 4)
        writeWord(value, serviceProtocols(readWord(value)));
    return answer(rc);
}

LONG setAttrib(SCARDHANDLE card, DWORD id, LPCBYTE value, DWORD size) {
    return answer(system().setAttrib(card, id, value, size));
}

}  // namespace corvane::platform::winscard
