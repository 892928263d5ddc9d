/*
 * Implements the SCard entry points over two tables: which readers hold a card, and which reader
 * each open handle belongs to. install() puts the functions into pcsc::api(). connect() then hands
 * out handle numbers, and the calls that take a handle refuse one that is not in the table.
 * setCard() changes the presence that status(), statusChange() and getAttrib() report. One mutex
 * guards both tables.
 */
#include "readers/mock_pcsc.h"

#include <cstring>
#include <map>
#include <mutex>

#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>

#include "pcsc/pcsc.h"

namespace corvane::readers::mock {

const std::vector<uint8_t> kAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};

namespace {

// Not recursive: code that holds it must not call present() or readerOf(), which lock it
// themselves.
std::mutex mu;
bool cardIn[kReaders] = {};        // guarded by mu
std::map<SCARDHANDLE, int> cards;  // open card handles and their reader; guarded by mu
SCARDHANDLE nextHandle = 1;        // guarded by mu

// Takes an index from indexOf() or readerOf(): -1 reads as no card, but the upper bound is not
// checked.
bool present(int reader) {
    std::lock_guard lock(mu);
    return reader >= 0 && cardIn[reader];
}

// The reader of an open card handle, or -1.
int readerOf(SCARDHANDLE h) {
    std::lock_guard lock(mu);
    auto it = cards.find(h);
    return it == cards.end() ? -1 : it->second;
}

// Copies bytes out as pcsc-lite does: a size query without a buffer, a
// refusal when the buffer is short.
LONG copyOut(const void* src, DWORD n, void* out, DWORD capacity, LPDWORD len) {
    *len = n;
    // The needed length is already in *len, so a refused caller learns it too: a 2-byte answer
    // with capacity 1 sets *len to 2 and copies nothing.
    if (!out) return SCARD_S_SUCCESS;
    if (capacity < n) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, src, n);
    return SCARD_S_SUCCESS;
}

LONG establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    *ctx = 1;
    return SCARD_S_SUCCESS;
}

// Handles are not tied to a context: they stay in cards until disconnect() erases them.
LONG release(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}

LONG listReaders(SCARDCONTEXT, LPCSTR, LPSTR out, LPDWORD size) {
    std::string multi;
    for (const char* name : kNames) {
        multi += name;
        multi.push_back('\0');
    }
    // An empty string ends the list: names of 26, 22 and 29 characters, their three NULs and this
    // one make 81 bytes.
    multi.push_back('\0');
    return copyOut(multi.data(), static_cast<DWORD>(multi.size()), out, *size, size);
}

// Succeeds on an empty reader as well, and gives each call a new handle, so several handles can
// share one reader.
LONG connect(SCARDCONTEXT, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
    const int i = indexOf(reader);
    if (i < 0) return SCARD_E_UNKNOWN_READER;
    std::lock_guard lock(mu);
    *card = nextHandle++;
    cards[*card] = i;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG disconnect(SCARDHANDLE card, DWORD) {
    std::lock_guard lock(mu);
    return cards.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
              LPBYTE out, LPDWORD len) {
    if (readerOf(card) < 0) return SCARD_E_INVALID_HANDLE;
    static constexpr uint8_t kAnswer[] = {0x61, 0x00};
    return copyOut(kAnswer, sizeof kAnswer, out, *len, len);
}

LONG statusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD n) {
    bool changed = false;
    for (DWORD k = 0; k < n; ++k) {
        SCARD_READERSTATE& rs = states[k];
        if (std::strcmp(rs.szReader, pcsc::kPnpReader) == 0) {
            // Echoes the caller's state without the changed flag, so this entry alone leaves the
            // call at SCARD_E_TIMEOUT.
            rs.dwEventState = rs.dwCurrentState & ~SCARD_STATE_CHANGED;
            continue;
        }
        const int i = indexOf(rs.szReader);
        if (i < 0) {
            rs.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
            changed = true;
            continue;
        }
        const bool in = present(i);
        const DWORD state = in ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
        // A caller that knows nothing yet passes 0, which matches neither flag, so its first call
        // reports a change. Passing that event state back gives no difference until setCard()
        // flips the reader.
        const bool differs =
            (rs.dwCurrentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) != state;
        rs.dwEventState = state | (differs ? SCARD_STATE_CHANGED : 0);
        rs.cbAtr = in ? static_cast<DWORD>(kAtr.size()) : 0;
        // The copy has no bounds check: kAtr must stay within the size of rgbAtr.
        if (in) std::memcpy(rs.rgbAtr, kAtr.data(), kAtr.size());
        changed = changed || differs;
    }
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

LONG status(SCARDHANDLE card, LPSTR name, LPDWORD nameLen, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrLen) {
    const int i = readerOf(card);
    if (i < 0) return SCARD_E_INVALID_HANDLE;
    const bool in = present(i);
    // The name as a list of one, as pcsc-lite writes it, when there is room.
    const DWORD nameSize = static_cast<DWORD>(std::strlen(kNames[i]) + 2);
    if (name && nameLen && *nameLen >= nameSize) {
        // Copies the name with its own NUL; the next line adds the one that ends the list. For a
        // 22-character name nameSize is 24: 23 bytes are copied and name[23] is the last NUL.
        std::memcpy(name, kNames[i], nameSize - 1);
        name[nameSize - 1] = '\0';
    }
    if (nameLen) *nameLen = nameSize;
    if (state) *state = in ? SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC : SCARD_ABSENT;
    if (protocol) *protocol = SCARD_PROTOCOL_T1;
    if (atrLen) {
        const DWORD n = in ? static_cast<DWORD>(kAtr.size()) : 0;
        if (atr && *atrLen < n) return SCARD_E_INSUFFICIENT_BUFFER;
        if (atr && n) std::memcpy(atr, kAtr.data(), n);
        *atrLen = n;
    }
    return SCARD_S_SUCCESS;
}

LONG reconnect(SCARDHANDLE card, DWORD, DWORD, DWORD, LPDWORD protocol) {
    if (readerOf(card) < 0) return SCARD_E_INVALID_HANDLE;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG cancel(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}

// Transactions are not recorded, so a second handle on the same reader can begin one too and never
// blocks.
LONG beginTransaction(SCARDHANDLE card) {
    return readerOf(card) < 0 ? SCARD_E_INVALID_HANDLE : SCARD_S_SUCCESS;
}

LONG endTransaction(SCARDHANDLE card, DWORD) {
    return readerOf(card) < 0 ? SCARD_E_INVALID_HANDLE : SCARD_S_SUCCESS;
}

LONG control(SCARDHANDLE card, DWORD, LPCVOID, DWORD, LPVOID out, DWORD capacity, LPDWORD len) {
    if (readerOf(card) < 0) return SCARD_E_INVALID_HANDLE;
    static constexpr uint8_t kAnswer[] = {0x90, 0x00};
    return copyOut(kAnswer, sizeof kAnswer, out, capacity, len);
}

LONG getAttrib(SCARDHANDLE card, DWORD id, LPBYTE out, LPDWORD len) {
    const int i = readerOf(card);
    if (i < 0) return SCARD_E_INVALID_HANDLE;
    if (id == SCARD_ATTR_VENDOR_NAME)
        return copyOut(kVendor, static_cast<DWORD>(std::strlen(kVendor)), out, *len, len);
    if (id == SCARD_ATTR_ATR_STRING) {
        // The vendor name reads without a card, the ATR only while one is in the reader.
        if (!present(i)) return SCARD_E_NO_SMARTCARD;
        return copyOut(kAtr.data(), static_cast<DWORD>(kAtr.size()), out, *len, len);
    }
    return SCARD_E_UNSUPPORTED_FEATURE;
}

}  // namespace

int indexOf(const std::string& name) {
    for (std::size_t i = 0; i < kReaders; ++i)
        if (name == kNames[i]) return static_cast<int>(i);
    return -1;
}

bool setCard(const std::string& reader, bool present, bool& changed) {
    const int i = indexOf(reader);
    changed = false;
    if (i < 0) return false;
    std::lock_guard lock(mu);
    // Compared and stored under one lock, so of two threads putting in the same card only one sees
    // changed as true. Repeating a state returns true with changed false.
    changed = cardIn[i] != present;
    cardIn[i] = present;
    return true;
}

void install() {
    // What is left out answers SCARD_E_UNSUPPORTED_FEATURE (see pcsc::Api).
    pcsc::api() = pcsc::Api{
        .establishContext = establish,
        .releaseContext = release,
        .listReaders = listReaders,
        .connect = connect,
        .disconnect = disconnect,
        .transmit = transmit,
        .getStatusChange = statusChange,
        .status = status,
        .cancel = cancel,
        .beginTransaction = beginTransaction,
        .endTransaction = endTransaction,
        .control = control,
        .getAttrib = getAttrib,
        .reconnect = reconnect,
    };
}

}  // namespace corvane::readers::mock
