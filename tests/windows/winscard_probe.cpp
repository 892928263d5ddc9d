// Windows' PC/SC interface (winscard.dll) against pcscd with the vpcd
// readers and the probe's card in the first (card_main.cpp): a context, the
// two readers listed, a connection to the card, its answer to reset, one
// command exchanged. Prints a line for each step; exits 1 at the first that
// fails, 0 once all have passed.
#include <windows.h>
#include <winscard.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "probe_card.h"

namespace probe = corvane::test::probe;

namespace {

int passed = 0;

std::string hex(const BYTE* p, DWORD n) {
    std::string out;
    char b[3];
    for (DWORD i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        out += b;
    }
    return out;
}

// Counts a step that held; for one that did not, says what came back and ends.
void step(bool held, const char* what, LONG rc, const std::string& detail = {}) {
    if (held) {
        ++passed;
        std::printf("  ok: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
        return;
    }
    std::printf("FAILED: %s: 0x%08lX%s%s\n", what, static_cast<unsigned long>(rc),
                detail.empty() ? "" : ", ", detail.c_str());
    std::printf("winscard probe: %d passed, 1 failed\n", passed);
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace

int main() {
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    step(rc == SCARD_S_SUCCESS, "SCardEstablishContext", rc);

    DWORD size = 0;
    rc = SCardListReadersA(context, nullptr, nullptr, &size);
    step(rc == SCARD_S_SUCCESS && size > 1, "SCardListReadersA (its size)", rc);
    std::vector<char> names(size);
    rc = SCardListReadersA(context, nullptr, names.data(), &size);
    std::vector<std::string> readers;
    for (const char* p = names.data(); rc == SCARD_S_SUCCESS && *p; p += std::strlen(p) + 1)
        readers.emplace_back(p);
    std::string listed;
    for (const std::string& r : readers) listed += (listed.empty() ? "\"" : ", \"") + r + "\"";
    step(rc == SCARD_S_SUCCESS && readers == std::vector<std::string>(std::begin(probe::kReaders),
                                                                      std::end(probe::kReaders)),
         "SCardListReadersA", rc, listed);

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rc = SCardConnectA(context, probe::kReaders[0], SCARD_SHARE_SHARED,
                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    step(rc == SCARD_S_SUCCESS && (protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1),
         "SCardConnectA", rc, "protocol " + std::to_string(protocol));

    BYTE atr[64];
    DWORD atrSize = sizeof atr, state = 0, statusProtocol = 0;
    char reader[128];
    DWORD readerSize = sizeof reader;
    rc = SCardStatusA(card, reader, &readerSize, &state, &statusProtocol, atr, &atrSize);
    // The state's value is pcsc-lite's bit mask under Wine, an enumeration on
    // Windows: shown, not checked.
    step(rc == SCARD_S_SUCCESS && hex(atr, atrSize) == hex(probe::kAtr, sizeof probe::kAtr) &&
             std::strcmp(reader, probe::kReaders[0]) == 0,
         "SCardStatusA", rc,
         "reader \"" + std::string(rc == SCARD_S_SUCCESS ? reader : "") + "\", ATR " +
             hex(atr, rc == SCARD_S_SUCCESS ? atrSize : 0) + ", state " + std::to_string(state));

    // SELECT by name, with an answer expected (Le).
    const BYTE command[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                            0x00, 0x00, 0x03, 0x10, 0x10, 0x00};
    BYTE answer[258];
    DWORD answerSize = sizeof answer;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    rc = SCardTransmit(card, pci, command, sizeof command, nullptr, answer, &answerSize);
    const std::string want = hex(command, sizeof command) + hex(probe::kStatusOk, 2);
    const std::string got = hex(answer, rc == SCARD_S_SUCCESS ? answerSize : 0);
    step(rc == SCARD_S_SUCCESS && got == want, "SCardTransmit", rc,
         hex(command, sizeof command) + " -> " + got);

    rc = SCardDisconnect(card, SCARD_LEAVE_CARD);
    step(rc == SCARD_S_SUCCESS, "SCardDisconnect", rc);
    rc = SCardReleaseContext(context);
    step(rc == SCARD_S_SUCCESS, "SCardReleaseContext", rc);
    std::printf("winscard probe: %d passed, 0 failed\n", passed);
    return 0;
}
