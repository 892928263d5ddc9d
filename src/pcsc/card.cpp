// An open card handle: its calls, on the lists' side each takes (see
// handle_lists.cpp), and its transactions in the register of the service's own.
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "pcsc/handle_lists.h"
#include "pcsc/pcsc.h"

namespace corvane::pcsc {

using namespace detail;

Card& Card::operator=(Card&& o) noexcept {
    if (this != &o) {
        disconnect();
        handle_ = o.handle_;
        context_ = o.context_;
        owner_ = o.owner_;
        protocol_ = o.protocol_;
        reader_ = std::move(o.reader_);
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
    DWORD len = kMax;
    if (!onOwner(owner_, "card handle")) {
        response.clear();
        return Status{kWrongThread};
    }
    if (protocol == 0) protocol = protocol_;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1    ? SCARD_PCI_T1
                                  : protocol == SCARD_PROTOCOL_RAW ? SCARD_PCI_RAW
                                                                   : SCARD_PCI_T0;
    LONG rv;
    for (;;) {
        len = kMax;
        {
            ListsHeld shared(false);
            rv = invoke(api().transmit, handle_, pci, command.data(),
                        static_cast<DWORD>(command.size()), nullptr, received.get(), &len);
        }
        if (rv != SCARD_E_SHARING_VIOLATION || !listed() || !waitToRetry(reader_, handle_, rv))
            break;
    }
    if (rv != SCARD_S_SUCCESS) {
        response.clear();
        return Status{rv};
    }
    response.assign(received.get(), received.get() + std::min(len, kMax));
    return {};
}

Status Card::disconnect(DWORD disposition) {
    if (handle_ == 0) return Status{static_cast<long>(SCARD_E_INVALID_HANDLE)};
    if (!onOwner(owner_, "card handle")) {
        forgetOwn(handle_);
        handle_ = 0;
        kept_.reset();
        return Status{kWrongThread};
    }
    LONG rv;
    {
        ListsHeld alone(true);
        rv = invoke(api().disconnect, handle_, disposition);
    }
    // A handle PC/SC no longer knows is gone whatever it answered.
    if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE) ||
        serviceGone(rv)) {
        forgetOwn(handle_);
        handle_ = 0;
        kept_.reset();
    }
    return Status{rv};
}

Status Card::reconnect(DWORD share, DWORD preferred, DWORD initialization) {
    DWORD proto = 0;
    LONG rv;
    if (!onOwner(owner_, "card handle")) return Status{kWrongThread};
    for (;;) {
        {
            ListsHeld shared(false);
            rv = invoke(api().reconnect, handle_, share, preferred, initialization, &proto);
        }
        if (rv != SCARD_E_SHARING_VIOLATION || !listed() || !waitToRetry(reader_, handle_, rv))
            break;
    }
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    protocol_ = proto;
    return {};
}

Status Card::status(std::string& reader, uint32_t& stateOut, uint32_t& protocolOut,
                    std::vector<uint8_t>& atrOut) const {
    // pcsc-lite caps a reader name at MAX_READERNAME.
    char name[MAX_READERNAME + 1] = {};
    DWORD nameLen = sizeof name, state = 0, proto = 0, atrLen = MAX_ATR_SIZE;
    BYTE atr[MAX_ATR_SIZE];
    if (!onOwner(owner_, "card handle")) return Status{kWrongThread};
    const LONG rv = sharedRetrying(reader_, handle_, [&] {
        nameLen = sizeof name;
        atrLen = MAX_ATR_SIZE;
        return invoke(api().status, handle_, name, &nameLen, &state, &proto, atr, &atrLen);
    });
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
    LONG rv = kWrongThread;
    if (onOwner(owner_, "card handle")) {
        ListsHeld alone(true);
        rv = invoke(api().disconnect, handle_, SCARD_LEAVE_CARD);
    }
    forgetOwn(handle_);
    handle_ = 0;
    kept_.reset();
    return Status{rv};
}

Status Card::state(uint32_t& stateOut, std::vector<uint8_t>* atrOut) const {
    DWORD state = 0, proto = 0, atrLen = MAX_ATR_SIZE, nameLen = 0;
    BYTE atr[MAX_ATR_SIZE];
    if (!onOwner(owner_, "card handle")) return Status{kWrongThread};
    const LONG rv = sharedRetrying(reader_, handle_, [&] {
        nameLen = 0;
        atrLen = MAX_ATR_SIZE;
        return invoke(api().status, handle_, nullptr, &nameLen, &state, &proto, atr, &atrLen);
    });
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    stateOut = static_cast<uint32_t>(state);
    if (atrOut) atrOut->assign(atr, atr + std::min<DWORD>(atrLen, MAX_ATR_SIZE));
    return {};
}

const char* Card::protocolName() const {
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
    if (!onOwner(owner_, "card handle")) return Status{kWrongThread};
    bool claimed = false;
    if (listed() && handle_ != 0) {
        // Claimed before pcsc-lite waits in it, so that no other handle of
        // the service waits for this reader's lock in pcscd meanwhile.
        std::unique_lock lock(ownMu);
        while (!own.count(handle_)) {
            const OwnTransaction* t = ownOn(reader_, handle_);
            if (!t) {
                own[handle_] = {reader_, context_, std::this_thread::get_id(), currentParty, false};
                claimed = true;
                break;
            }
            if (waitsForItself(*t)) return Status{static_cast<long>(SCARD_E_SHARING_VIOLATION)};
            if (callerCancelled()) return Status{static_cast<long>(SCARD_E_CANCELLED)};
            waitOwn(lock);
        }
    }
    LONG rv = SCARD_S_SUCCESS;
    for (bool free = !listed(); !free;) {
        // Behind another program's transaction pcsc-lite would wait in the
        // call, holding the lock's shared side: the handle's status answers
        // at once whether the reader is free, and the wait is made outside.
        DWORD nameLen = 0, state = 0, proto = 0, atrLen = MAX_ATR_SIZE;
        BYTE atr[MAX_ATR_SIZE];
        {
            ListsHeld shared(false);
            rv = invoke(api().status, handle_, nullptr, &nameLen, &state, &proto, atr, &atrLen);
        }
        long why = rv;
        free = rv != SCARD_E_SHARING_VIOLATION;
        if (!free && !waitToRetry(reader_, handle_, why)) {
            rv = static_cast<LONG>(why);
            break;
        }
    }
    if (rv != SCARD_E_CANCELLED && rv != SCARD_E_SHARING_VIOLATION) {
        ListsHeld shared(false);
        rv = invoke(api().beginTransaction, handle_);
    }
    if (claimed) {
        {
            std::lock_guard lock(ownMu);
            if (rv == SCARD_S_SUCCESS)
                own[handle_].held = true;
            else
                own.erase(handle_);
        }
        ownChanged.notify_all();
    }
    return Status{rv};
}

Status Card::endTransaction(DWORD disposition) const {
    if (!onOwner(owner_, "card handle")) return Status{kWrongThread};
    LONG rv;
    {
        ListsHeld shared(false);
        rv = invoke(api().endTransaction, handle_, disposition);
    }
    // pcscd lets the lock go whatever else it answers, but for a disposition
    // it does not know.
    if (listed() && rv != SCARD_E_INVALID_VALUE) forgetOwn(handle_);
    return Status{rv};
}

Status Card::control(uint32_t code, std::span<const uint8_t> in, std::vector<uint8_t>& out) const {
    out.resize(65536);
    DWORD len = 0;
    LONG rv;
    if (!onOwner(owner_, "card handle")) {
        out.clear();
        return Status{kWrongThread};
    }
    rv = sharedRetrying(reader_, handle_, [&] {
        return invoke(api().control, handle_, code, in.data(), static_cast<DWORD>(in.size()),
                      out.data(), static_cast<DWORD>(out.size()), &len);
    });
    if (rv != SCARD_S_SUCCESS) {
        out.clear();
        return Status{rv};
    }
    out.resize(std::min<std::size_t>(len, out.size()));
    return {};
}

Status Card::attribute(uint32_t id, std::vector<uint8_t>& out) const {
    // pcsc-lite refuses a buffer larger than its own message buffer.
    out.resize(MAX_BUFFER_SIZE);
    DWORD len = static_cast<DWORD>(out.size());
    LONG rv;
    if (!onOwner(owner_, "card handle")) {
        out.clear();
        return Status{kWrongThread};
    }
    {
        ListsHeld shared(false);
        rv = invoke(api().getAttrib, handle_, id, out.data(), &len);
    }
    if (rv != SCARD_S_SUCCESS) {
        out.clear();
        return Status{rv};
    }
    out.resize(std::min<std::size_t>(len, out.size()));
    return {};
}

Status Card::setAttribute(uint32_t id, std::span<const uint8_t> value) const {
    if (!onOwner(owner_, "card handle")) return Status{kWrongThread};
    ListsHeld shared(false);
    return Status{
        invoke(api().setAttrib, handle_, id, value.data(), static_cast<DWORD>(value.size()))};
}

}  // namespace corvane::pcsc
