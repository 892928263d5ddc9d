// Windows' PC/SC interface (winscard.dll) against pcscd with the vpcd
// readers and the probe's card in the first (card_main.cpp), through the
// names and entry points the service calls it by (platform/pcsc_api.h), so that what comes back is
// read as the service reads it: contexts, the two readers listed, a connection and its status, a
// status change that answers at once, commands exchanged, another context's transmit waiting for a
// transaction, SCardCancel, a sharing violation, a reset seen by the other handle and reconnects
// after it. Prints a line for each step; exits 1 at the first that fails, 0 once all have passed.
//
// What Wine 10 cannot show, each covered by winscard_calls_test.cpp on a
// scripted WinSCard that answers as Windows does:
// - a status change that waits: Wine's SCardGetStatusChange returns at once
//   (changed, with a current state of 0), so neither the wait nor the
//   SCardCancel that ends it can be seen here;
// - a handle WinSCard did not issue: Wine's winscard crashes the process
//   (the service hands PC/SC only the handles it was given);
// - Windows' own values (the card's stage, 0x80100022, the control codes):
//   Wine hands pcsc-lite's on.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/pcsc_api.h"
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

// Counts a step that held; for one that did not, says what came back and
// ends the process (threads and all).
void step(bool held, const char* what, LONG rc, const std::string& detail = {}) {
    if (held) {
        ++passed;
        std::printf("  ok: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("FAILED: %s: 0x%08lX%s%s\n", what, static_cast<unsigned long>(rc),
                detail.empty() ? "" : ", ", detail.c_str());
    std::printf("winscard probe: %d passed, 1 failed\n", passed);
    std::fflush(stdout);
    ExitProcess(1);
}

void notShown(const char* what, const char* why) {
    std::printf("  not under Wine: %s: %s\n", what, why);
}

// SELECT by name, with an answer expected (Le).
const BYTE kCommand[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                         0x00, 0x00, 0x03, 0x10, 0x10, 0x00};

const SCARD_IO_REQUEST* pciOf(DWORD protocol) {
    return protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
}

// The command sent, and the card's echo of it with 90 00 as the answer.
LONG exchange(SCARDHANDLE card, DWORD protocol, std::string& got) {
    BYTE answer[258];
    DWORD size = sizeof answer;
    const LONG rc =
        SCardTransmit(card, pciOf(protocol), kCommand, sizeof kCommand, nullptr, answer, &size);
    got = hex(answer, rc == SCARD_S_SUCCESS ? size : 0);
    return rc;
}

const std::string kEcho = hex(kCommand, sizeof kCommand) + hex(probe::kStatusOk, 2);

}  // namespace

int main() {
    SCARDCONTEXT context = 0, other = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    step(rc == SCARD_S_SUCCESS, "SCardEstablishContext", rc);
    rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other);
    step(rc == SCARD_S_SUCCESS, "SCardEstablishContext, a second context", rc);

    DWORD size = 0;
    rc = SCardListReaders(context, nullptr, nullptr, &size);
    step(rc == SCARD_S_SUCCESS && size > 1, "SCardListReaders (its size)", rc);
    std::vector<char> names(size);
    rc = SCardListReaders(context, nullptr, names.data(), &size);
    std::vector<std::string> readers;
    for (const char* p = names.data(); rc == SCARD_S_SUCCESS && *p; p += std::strlen(p) + 1)
        readers.emplace_back(p);
    std::string listed;
    for (const std::string& r : readers) listed += (listed.empty() ? "\"" : ", \"") + r + "\"";
    step(rc == SCARD_S_SUCCESS && readers == std::vector<std::string>(std::begin(probe::kReaders),
                                                                      std::end(probe::kReaders)),
         "SCardListReaders", rc, listed);

    SCARD_READERSTATEA states[2] = {};
    states[0].szReader = probe::kReaders[0];
    states[1].szReader = probe::kReaders[1];
    rc = SCardGetStatusChange(context, 0, states, 2);
    step(rc == SCARD_S_SUCCESS && (states[0].dwEventState & SCARD_STATE_PRESENT) &&
             (states[1].dwEventState & SCARD_STATE_EMPTY) &&
             hex(states[0].rgbAtr, states[0].cbAtr) == hex(probe::kAtr, sizeof probe::kAtr),
         "SCardGetStatusChange, at once", rc,
         "states " + std::to_string(states[0].dwEventState) + " and " +
             std::to_string(states[1].dwEventState));

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rc = SCardConnect(context, probe::kReaders[0], SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    step(rc == SCARD_S_SUCCESS && (protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1),
         "SCardConnect", rc, "protocol " + std::to_string(protocol));

    BYTE atr[64];
    DWORD atrSize = sizeof atr, state = 0, statusProtocol = 0;
    char reader[128];
    DWORD readerSize = sizeof reader;
    rc = SCardStatus(card, reader, &readerSize, &state, &statusProtocol, atr, &atrSize);
    // Read as the service reads it: a powered card in the reader.
    step(rc == SCARD_S_SUCCESS && hex(atr, atrSize) == hex(probe::kAtr, sizeof probe::kAtr) &&
             std::strcmp(reader, probe::kReaders[0]) == 0 && (state & SCARD_PRESENT) &&
             (state & SCARD_POWERED) && statusProtocol == protocol,
         "SCardStatus", rc,
         "reader \"" + std::string(rc == SCARD_S_SUCCESS ? reader : "") + "\", ATR " +
             hex(atr, rc == SCARD_S_SUCCESS ? atrSize : 0) + ", state " + std::to_string(state));

    notShown("Windows' own values (the card's stage, 0x80100022, the control codes)",
             "Wine hands pcsc-lite's on");

    std::string got;
    rc = exchange(card, protocol, got);
    step(rc == SCARD_S_SUCCESS && got == kEcho, "SCardTransmit", rc,
         hex(kCommand, sizeof kCommand) + " -> " + got);

    // The second context's handle on the same card.
    SCARDHANDLE second = 0;
    DWORD secondProtocol = 0;
    rc = SCardConnect(other, probe::kReaders[0], SCARD_SHARE_EXCLUSIVE,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &second, &secondProtocol);
    step(rc == SCARD_E_SHARING_VIOLATION, "SCardConnect, exclusive while shared elsewhere", rc);
    rc = SCardConnect(other, probe::kReaders[0], SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &second, &secondProtocol);
    step(rc == SCARD_S_SUCCESS, "SCardConnect, shared, from the second context", rc);

    // A transaction holds the other context's transmit until it ends.
    rc = SCardBeginTransaction(card);
    step(rc == SCARD_S_SUCCESS, "SCardBeginTransaction", rc);
    std::atomic<bool> done{false};
    std::atomic<LONG> waitedRc{0};
    std::string waitedGot;
    HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread waiter([&] {
        waitedRc = exchange(second, secondProtocol, waitedGot);
        done = true;
        SetEvent(finished);
    });
    waiter.detach();
    Sleep(500);
    step(!done, "the second context's SCardTransmit waits for the transaction", 0);
    rc = exchange(card, protocol, got);
    step(rc == SCARD_S_SUCCESS && got == kEcho, "SCardTransmit inside the transaction", rc);
    rc = SCardEndTransaction(card, SCARD_LEAVE_CARD);
    step(rc == SCARD_S_SUCCESS, "SCardEndTransaction", rc);
    const DWORD waited = WaitForSingleObject(finished, 10000);
    step(waited == WAIT_OBJECT_0 && waitedRc == SCARD_S_SUCCESS && waitedGot == kEcho,
         "and the second context's SCardTransmit goes through once it ends", waitedRc,
         waited == WAIT_OBJECT_0 ? "" : "still waiting after 10 s");

    // No call in flight: SCardCancel succeeds and the context goes on.
    rc = SCardCancel(other);
    step(rc == SCARD_S_SUCCESS, "SCardCancel", rc);
    rc = exchange(second, secondProtocol, got);
    step(rc == SCARD_S_SUCCESS && got == kEcho, "SCardTransmit after SCardCancel", rc);
    notShown("a status change that waits, and SCardCancel ending it",
             "SCardGetStatusChange returns at once");

    // A reset by one handle is seen by the other's next call, until it
    // reconnects.
    rc = SCardDisconnect(second, SCARD_RESET_CARD);
    step(rc == SCARD_S_SUCCESS, "SCardDisconnect, resetting the card", rc);
    rc = exchange(card, protocol, got);
    step(rc == SCARD_W_RESET_CARD, "SCardTransmit after another handle's reset", rc);
    // Its protocol, as the first connect set it, whether the card is left
    // or reset; a protocol the card does not speak is refused.
    struct Reconnect {
        DWORD preferred, initialization;
        LONG rc;
        const char* what;
    } reconnects[] = {
        {SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, SCARD_S_SUCCESS,
         "SCardReconnect"},
        {SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, SCARD_S_SUCCESS,
         "SCardReconnect, resetting the card"},
        {protocol == SCARD_PROTOCOL_T0 ? DWORD{SCARD_PROTOCOL_T1} : DWORD{SCARD_PROTOCOL_T0},
         SCARD_LEAVE_CARD, SCARD_E_PROTO_MISMATCH,
         "SCardReconnect, to the protocol the card lacks"},
    };
    for (const Reconnect& r : reconnects) {
        DWORD active = 0;
        rc = SCardReconnect(card, SCARD_SHARE_SHARED, r.preferred, r.initialization, &active);
        step(rc == r.rc && (rc != SCARD_S_SUCCESS || active == protocol), r.what, rc,
             "protocol " + std::to_string(active));
    }
    rc = exchange(card, protocol, got);
    step(rc == SCARD_S_SUCCESS && got == kEcho, "SCardTransmit after the reconnect", rc);
    notShown("a handle WinSCard did not issue", "Wine's winscard crashes the process");

    rc = SCardDisconnect(card, SCARD_LEAVE_CARD);
    step(rc == SCARD_S_SUCCESS, "SCardDisconnect", rc);
    rc = SCardReleaseContext(other);
    step(rc == SCARD_S_SUCCESS, "SCardReleaseContext, the second", rc);
    rc = SCardReleaseContext(context);
    step(rc == SCARD_S_SUCCESS, "SCardReleaseContext", rc);
    std::printf("winscard probe: %d passed, 0 failed\n", passed);
    std::fflush(stdout);
    return 0;
}
