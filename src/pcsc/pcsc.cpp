/*
 * Wraps the pcsc-lite calls so that handles are owned by objects and failures come back as Status
 * values. A Context is established, lists and watches readers, and fills a Card, which then
 * carries the traffic with the card until its handle is closed. The calls go through the table
 * returned by api(), read anew at each call, so a replaced entry takes effect at once. Lengths the
 * library reports are clamped to the buffer they describe before data is copied out.
 */
#include "pcsc/pcsc.h"

#include <cstring>
#include <memory>

#include <PCSC/pcsclite.h>
#include <fmt/format.h>

namespace corvane::pcsc {

Api& api() {
    // The entries follow the field order of Api. Some share a signature (release and cancel,
    // disconnect and end transaction), so the compiler would accept a swapped pair without a word.
    static Api table{SCardEstablishContext, SCardReleaseContext, SCardListReaders,
                     SCardConnect,          SCardDisconnect,     SCardTransmit,
                     SCardGetStatusChange,  SCardStatus,         SCardCancel,
                     SCardBeginTransaction, SCardEndTransaction, SCardControl,
                     SCardGetAttrib,        SCardReconnect,      SCardSetAttrib};
    return table;
}

namespace {

// An entry point left out (the mock readers leave out what they do not
// simulate) answers SCARD_E_UNSUPPORTED_FEATURE.
template <class Fn, class... Args>
LONG invoke(Fn fn, Args... args) {
    return fn ? fn(args...) : static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}

}  // namespace

bool serviceGone(long code) {
    // An invalid handle counts too, because a restarted service does not know handles given out
    // before. ThreadContext::call relies on this to drop its context and try once more.
    return code == static_cast<long>(SCARD_E_NO_SERVICE) ||
           code == static_cast<long>(SCARD_E_SERVICE_STOPPED) ||
           code == static_cast<long>(SCARD_E_INVALID_HANDLE);
}

std::string Status::codeText() const {
    if (ok()) return {};
    // The cast keeps the text at eight digits even where a 64-bit long holds the code
    // sign-extended.
    return fmt::format("0x{:08X}", static_cast<uint32_t>(code));
}

std::string Status::text() const {
    if (ok()) return {};
    return fmt::format("{} (0x{:08X})", pcsc_stringify_error(static_cast<LONG>(code)),
                       static_cast<uint32_t>(code));
}

DWORD timeoutMs(int64_t ms) {
    if (ms < 0) return INFINITE;
    // A limit of 5000000000 becomes one less than INFINITE: a very long wait, but still a finite
    // one.
    if (ms > 4294967295LL) return 0xFFFFFFFE;
    return static_cast<DWORD>(ms);
}

Context& Context::operator=(Context&& o) noexcept {
    if (this != &o) {
        // The context held so far must go first, or overwriting its handle would leak it. The test
        // for self-assignment keeps this from releasing the very handle being moved.
        release();
        handle_ = o.handle_;
        // Two owners of one handle would release it twice.
        o.handle_ = 0;
    }
    return *this;
}

Status Context::establish(Context& out) {
    SCARDCONTEXT h = 0;
    LONG rv = invoke(api().establishContext, SCARD_SCOPE_SYSTEM, nullptr, nullptr, &h);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    // Reached only once the new context exists: a failure leaves out as it was, and success
    // releases whatever context out held before.
    out = Context();
    out.handle_ = h;
    return {};
}

void Context::release() {
    if (handle_ != 0) {
        invoke(api().releaseContext, handle_);
        handle_ = 0;
    }
}

// Asks twice: first without a buffer to learn the size, then for the names themselves. If the
// second call fails, for instance because the list has grown in between, the caller gets that
// status and an empty list.
Status Context::listReaders(std::vector<std::string>& names) const {
    names.clear();
    DWORD size = 0;
    LONG rv = invoke(api().listReaders, handle_, nullptr, nullptr, &size);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    std::string buf(size, '\0');
    rv = invoke(api().listReaders, handle_, nullptr, buf.data(), &size);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    buf.resize(std::min<std::size_t>(size, buf.size()));
    std::size_t i = 0;
    // The names are zero-terminated and an empty one ends the list. For "A\0B\0\0", i goes from 0
    // to 2 to 4, giving A and B, and stops at the zero at 4.
    while (i < buf.size() && buf[i] != '\0') {
        std::size_t end = buf.find('\0', i);
        // Without a last terminator the name runs to the end of the buffer.
        if (end == std::string::npos) end = buf.size();
        names.emplace_back(buf, i, end - i);
        i = end + 1;
    }
    return {};
}

Status Context::connect(const std::string& reader, Card& out) const {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = invoke(api().connect, handle_, reader.c_str(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    // Any card out held stays open during the attempt and is disconnected only now, after success.
    out = Card();
    out.handle_ = h;
    out.protocol_ = proto;
    return {};
}

Status Context::connect(const std::string& reader, DWORD share, DWORD preferred, Card& out) const {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = invoke(api().connect, handle_, reader.c_str(), share, preferred, &h, &proto);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    out = Card();
    out.handle_ = h;
    out.protocol_ = proto;
    return {};
}

Status Context::getStatusChange(ReaderState& state, int64_t timeoutMillis) const {
    SCARD_READERSTATE rs{};
    // Points into state.name, which must stay unchanged until the call returns.
    rs.szReader = state.name.c_str();
    rs.dwCurrentState = state.currentState;
    rs.dwEventState = state.eventState;
    LONG rv = invoke(api().getStatusChange, handle_, timeoutMs(timeoutMillis), &rs, 1);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    // currentState is not moved forward: a caller that waits again for the next change must first
    // carry the new state over itself.
    state.eventState = static_cast<uint32_t>(rs.dwEventState);
    state.atr.assign(rs.rgbAtr, rs.rgbAtr + std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
    return {};
}

Status Context::getStatusChange(std::vector<ReaderState>& states, int64_t timeoutMillis) const {
    std::vector<SCARD_READERSTATE> rs(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        rs[i].szReader = states[i].name.c_str();
        rs[i].dwCurrentState = states[i].currentState;
        rs[i].dwEventState = states[i].eventState;
    }
    LONG rv = invoke(api().getStatusChange, handle_, timeoutMs(timeoutMillis), rs.data(),
                     static_cast<DWORD>(rs.size()));
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    // Results are copied back only after the whole call succeeded, so the records are updated
    // together or not at all.
    for (std::size_t i = 0; i < states.size(); ++i) {
        states[i].eventState = static_cast<uint32_t>(rs[i].dwEventState);
        states[i].atr.assign(rs[i].rgbAtr,
                             rs[i].rgbAtr + std::min<DWORD>(rs[i].cbAtr, sizeof rs[i].rgbAtr));
    }
    return {};
}

Status Context::cancel(SCARDCONTEXT handle) {
    // Zero is what ThreadContext publishes while it has no context, so there is nothing to cancel
    // and that is no error.
    if (handle == 0) return {};
    return Status{invoke(api().cancel, handle)};
}

Card& Card::operator=(Card&& o) noexcept {
    if (this != &o) {
        disconnect();
        handle_ = o.handle_;
        protocol_ = o.protocol_;
        // Moved along with the handle, since it must last exactly as long as the handle stays
        // open.
        kept_ = std::move(o.kept_);
        o.handle_ = 0;
    }
    return *this;
}

Status Card::transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response) const {
    return transmit(0, command, response);
}

Status Card::transmit(DWORD protocol, std::span<const uint8_t> command,
                      std::vector<uint8_t>& response) const {
    static constexpr DWORD kMax = 65548;
    // The answer lands in a buffer of the thread's, made once: the usual
    // answer is a few bytes, and the largest must fit.
    thread_local std::unique_ptr<BYTE[]> received(new BYTE[kMax]);
    // Goes in as the room available and comes back as the length received.
    DWORD len = kMax;
    if (protocol == 0) protocol = protocol_;
    // Anything but T=1 and RAW takes the T=0 header, including 0 when no protocol was negotiated.
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1    ? SCARD_PCI_T1
                                  : protocol == SCARD_PROTOCOL_RAW ? SCARD_PCI_RAW
                                                                   : SCARD_PCI_T0;
    LONG rv = invoke(api().transmit, handle_, pci, command.data(),
                     static_cast<DWORD>(command.size()), nullptr, received.get(), &len);
    if (rv != SCARD_S_SUCCESS) {
        response.clear();
        return Status{rv};
    }
    // Copied out because the thread's next transmit, on whichever card, overwrites the buffer.
    response.assign(received.get(), received.get() + std::min(len, kMax));
    return {};
}

Status Card::disconnect(DWORD disposition) {
    // An error here, whereas disconnect() without a disposition treats a closed card as success.
    if (handle_ == 0) return Status{static_cast<long>(SCARD_E_INVALID_HANDLE)};
    // After any other failure the handle and what it keeps stay, so the caller can try again.
    LONG rv = invoke(api().disconnect, handle_, disposition);
    // A handle PC/SC no longer knows is gone whatever it answered.
    if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE) ||
        serviceGone(rv)) {
        handle_ = 0;
        kept_.reset();
    }
    return Status{rv};
}

Status Card::reconnect(DWORD share, DWORD preferred, DWORD initialization) {
    DWORD proto = 0;
    LONG rv = invoke(api().reconnect, handle_, share, preferred, initialization, &proto);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    // Later transmits with protocol 0 choose their header from this, so it must follow the new
    // negotiation.
    protocol_ = proto;
    return {};
}

Status Card::status(std::string& reader, uint32_t& stateOut, uint32_t& protocolOut,
                    std::vector<uint8_t>& atrOut) const {
    // pcsc-lite caps a reader name at MAX_READERNAME.
    char name[MAX_READERNAME + 1] = {};
    DWORD nameLen = sizeof name, state = 0, proto = 0, atrLen = MAX_ATR_SIZE;
    BYTE atr[MAX_ATR_SIZE];
    LONG rv = invoke(api().status, handle_, name, &nameLen, &state, &proto, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    // The length counts the name's terminator (and pcsc-lite a list's second one).
    reader.assign(name, strnlen(name, std::min<DWORD>(nameLen, sizeof name - 1)));
    stateOut = static_cast<uint32_t>(state);
    protocolOut = static_cast<uint32_t>(proto);
    atrOut.assign(atr, atr + std::min<DWORD>(atrLen, MAX_ATR_SIZE));
    return {};
}

Status Card::disconnect() {
    if (handle_ == 0) return {};
    LONG rv = invoke(api().disconnect, handle_, SCARD_LEAVE_CARD);
    // Forgotten even on failure: the destructor and move assignment come through here and have no
    // later chance to retry.
    handle_ = 0;
    kept_.reset();
    return Status{rv};
}

Status Card::state(uint32_t& stateOut, std::vector<uint8_t>* atrOut) const {
    DWORD state = 0, proto = 0, atrLen = MAX_ATR_SIZE, nameLen = 0;
    BYTE atr[MAX_ATR_SIZE];
    // The null name pointer leaves the reader's name out, which spares the buffer status() needs.
    LONG rv = invoke(api().status, handle_, nullptr, &nameLen, &state, &proto, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    stateOut = static_cast<uint32_t>(state);
    if (atrOut) atrOut->assign(atr, atr + std::min<DWORD>(atrLen, MAX_ATR_SIZE));
    return {};
}

const char* Card::protocolName() const {
    // protocol_ keeps its old value after a disconnect or a move, so a closed card has to be
    // caught here.
    if (!valid()) return "";
    switch (protocol_) {
        case SCARD_PROTOCOL_T0:
            return "T=0";
        case SCARD_PROTOCOL_T1:
            return "T=1";
        case SCARD_PROTOCOL_RAW:
            return "RAW";
        default:
            return "";
    }
}

Status Card::beginTransaction() const {
    // Can block while another program holds a transaction on the card, and the owning thread
    // serves nothing else meanwhile.
    return Status{invoke(api().beginTransaction, handle_)};
}

Status Card::endTransaction(DWORD disposition) const {
    return Status{invoke(api().endTransaction, handle_, disposition)};
}

Status Card::control(uint32_t code, std::span<const uint8_t> in, std::vector<uint8_t>& out) const {
    // Resizing may move or overwrite the contents, so in must not refer to the bytes of out.
    out.resize(65536);
    DWORD len = 0;
    LONG rv = invoke(api().control, handle_, code, in.data(), static_cast<DWORD>(in.size()),
                     out.data(), static_cast<DWORD>(out.size()), &len);
    if (rv != SCARD_S_SUCCESS) {
        out.clear();
        return Status{rv};
    }
    // Cuts the buffer down to the bytes the driver returned; with none, out ends up empty.
    out.resize(std::min<std::size_t>(len, out.size()));
    return {};
}

Status Card::attribute(uint32_t id, std::vector<uint8_t>& out) const {
    // pcsc-lite refuses a buffer larger than its own message buffer.
    out.resize(MAX_BUFFER_SIZE);
    DWORD len = static_cast<DWORD>(out.size());
    LONG rv = invoke(api().getAttrib, handle_, id, out.data(), &len);
    if (rv != SCARD_S_SUCCESS) {
        out.clear();
        return Status{rv};
    }
    out.resize(std::min<std::size_t>(len, out.size()));
    return {};
}

Status Card::setAttribute(uint32_t id, std::span<const uint8_t> value) const {
    return Status{
        invoke(api().setAttrib, handle_, id, value.data(), static_cast<DWORD>(value.size()))};
}

}  // namespace corvane::pcsc
