#include "readers/mock_pcsc.h"

#include <cstring>
#include <map>
#include <mutex>

#include "pcsc/pcsc.h"
#include "readers/control_codes.h"
#include "readers/sim_pcsc.h"

namespace corvane::readers::mock {

const std::vector<uint8_t> kAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};

namespace {

std::mutex mu;
std::map<SCARDHANDLE, int> cards;  // open card handles and their reader; guarded by mu
SCARDHANDLE nextHandle = 1;        // guarded by mu

// The built-in script's readers are the mock readers, in their order.
bool present(int reader) {
    return reader >= 0 && sim::present(reader);
}

const pcsc::Api& simulated() {
    return sim::entries();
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

LONG establish(DWORD scope, LPCVOID a, LPCVOID b, LPSCARDCONTEXT ctx) {
    // The SCard methods' calls are made as simulated ones.
    if (sim::Attempt::current()) return simulated().establishContext(scope, a, b, ctx);
    *ctx = 1;
    return SCARD_S_SUCCESS;
}

LONG release(SCARDCONTEXT ctx) {
    if (sim::owns(ctx)) return simulated().releaseContext(ctx);
    return SCARD_S_SUCCESS;
}

LONG listReaders(SCARDCONTEXT ctx, LPCSTR groups, LPSTR out, LPDWORD size) {
    if (sim::owns(ctx)) return simulated().listReaders(ctx, groups, out, size);
    std::string multi;
    for (const char* name : kNames) {
        multi += name;
        multi.push_back('\0');
    }
    multi.push_back('\0');
    return copyOut(multi.data(), static_cast<DWORD>(multi.size()), out, *size, size);
}

LONG connect(SCARDCONTEXT ctx, LPCSTR reader, DWORD share, DWORD preferred, LPSCARDHANDLE card,
             LPDWORD protocol) {
    if (sim::owns(ctx)) return simulated().connect(ctx, reader, share, preferred, card, protocol);
    const int i = indexOf(reader);
    if (i < 0) return SCARD_E_UNKNOWN_READER;
    std::lock_guard lock(mu);
    // Below the simulated readers' values, whatever comes.
    *card = nextHandle;
    nextHandle = nextHandle % 0x3FFFFFFF + 1;
    cards[*card] = i;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG disconnect(SCARDHANDLE card, DWORD disposition) {
    if (sim::owns(card)) return simulated().disconnect(card, disposition);
    std::lock_guard lock(mu);
    return cards.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE cmd, DWORD cmdLen,
              SCARD_IO_REQUEST* recvPci, LPBYTE out, LPDWORD len) {
    if (sim::owns(card)) return simulated().transmit(card, pci, cmd, cmdLen, recvPci, out, len);
    if (readerOf(card) < 0) return SCARD_E_INVALID_HANDLE;
    static constexpr uint8_t kAnswer[] = {0x61, 0x00};
    return copyOut(kAnswer, sizeof kAnswer, out, *len, len);
}

LONG statusChange(SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD n) {
    if (sim::owns(ctx)) return simulated().getStatusChange(ctx, timeout, states, n);
    bool changed = false;
    for (DWORD k = 0; k < n; ++k) {
        SCARD_READERSTATE& rs = states[k];
        if (std::strcmp(rs.szReader, pcsc::kPnpReader) == 0) {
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
        const bool differs =
            (rs.dwCurrentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) != state;
        rs.dwEventState = state | (differs ? SCARD_STATE_CHANGED : 0);
        rs.cbAtr = in ? static_cast<DWORD>(kAtr.size()) : 0;
        if (in) std::memcpy(rs.rgbAtr, kAtr.data(), kAtr.size());
        changed = changed || differs;
    }
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

LONG status(SCARDHANDLE card, LPSTR name, LPDWORD nameLen, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrLen) {
    if (sim::owns(card))
        return simulated().status(card, name, nameLen, state, protocol, atr, atrLen);
    const int i = readerOf(card);
    if (i < 0) return SCARD_E_INVALID_HANDLE;
    const bool in = present(i);
    // The name as a list of one, as pcsc-lite writes it, when there is room.
    const DWORD nameSize = static_cast<DWORD>(std::strlen(kNames[i]) + 2);
    if (name && nameLen && *nameLen >= nameSize) {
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

LONG reconnect(SCARDHANDLE card, DWORD share, DWORD preferred, DWORD init, LPDWORD protocol) {
    if (sim::owns(card)) return simulated().reconnect(card, share, preferred, init, protocol);
    if (readerOf(card) < 0) return SCARD_E_INVALID_HANDLE;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG cancel(SCARDCONTEXT ctx) {
    if (sim::owns(ctx)) return simulated().cancel(ctx);
    return SCARD_S_SUCCESS;
}

LONG beginTransaction(SCARDHANDLE card) {
    if (sim::owns(card)) return simulated().beginTransaction(card);
    return readerOf(card) < 0 ? SCARD_E_INVALID_HANDLE : SCARD_S_SUCCESS;
}

LONG endTransaction(SCARDHANDLE card, DWORD disposition) {
    if (sim::owns(card)) return simulated().endTransaction(card, disposition);
    return readerOf(card) < 0 ? SCARD_E_INVALID_HANDLE : SCARD_S_SUCCESS;
}

LONG control(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD inLen, LPVOID out, DWORD capacity,
             LPDWORD len) {
    if (sim::owns(card)) return simulated().control(card, code, in, inLen, out, capacity, len);
    if (readerOf(card) < 0) return SCARD_E_INVALID_HANDLE;
    static constexpr uint8_t kAnswer[] = {0x90, 0x00};
    return copyOut(kAnswer, sizeof kAnswer, out, capacity, len);
}

LONG getAttrib(SCARDHANDLE card, DWORD id, LPBYTE out, LPDWORD len) {
    if (sim::owns(card)) return simulated().getAttrib(card, id, out, len);
    const int i = readerOf(card);
    if (i < 0) return SCARD_E_INVALID_HANDLE;
    if (id == SCARD_ATTR_VENDOR_NAME)
        return copyOut(kVendor, static_cast<DWORD>(std::strlen(kVendor)), out, *len, len);
    if (id == SCARD_ATTR_ATR_STRING) {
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

bool setCard(const std::string& reader, bool in, bool& changed) {
    const int i = indexOf(reader);
    changed = false;
    if (i < 0) return false;
    changed = present(i) != in;
    return sim::setCard(reader, in, false);
}

std::shared_ptr<const script::Script> builtInScript() {
    auto s = std::make_shared<script::Script>();
    s->path = "mock mode, whose one card is \"mock\"";
    script::CardDef card;
    card.name = kCardName;
    card.atr = kAtr;
    card.protocol = SCARD_PROTOCOL_T1;
    card.fallback = {0x61, 0x00};
    s->cards.push_back(std::move(card));
    for (const char* name : kNames) {
        script::ReaderDef r;
        r.name = name;
        r.spare = kCardName;
        r.control[kFeatureQuery] = {0x90, 0x00};
        r.attributes[SCARD_ATTR_VENDOR_NAME].assign(kVendor, kVendor + std::strlen(kVendor));
        s->readers.push_back(std::move(r));
    }
    return s;
}

void install() {
    if (!sim::installed()) sim::install(builtInScript(), true);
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
