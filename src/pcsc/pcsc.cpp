#include "pcsc/pcsc.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "pcsc/handle_lists.h"
#include "pcsc/statuses.h"

namespace corvane::pcsc {

Api& api() {
    static Api table = [] {
        // Calls behind another handle's transaction come back at once rather
        // than wait in the library; the waiting is done here (see handle_lists.cpp).
        // Before the library's first context.
        platform::preparePcsc();
        Api t{SCardEstablishContext, SCardReleaseContext,   SCardListReaders,     SCardConnect,
              SCardDisconnect,       SCardTransmit,         SCardGetStatusChange, SCardStatus,
              SCardCancel,           SCardBeginTransaction, SCardEndTransaction,  SCardControl,
              SCardGetAttrib,        SCardReconnect,        SCardSetAttrib};
        t.processWideHandles = true;
        return t;
    }();
    return table;
}

using namespace detail;

bool serviceGone(long code) {
    return code == static_cast<long>(SCARD_E_NO_SERVICE) ||
           code == static_cast<long>(SCARD_E_SERVICE_STOPPED) ||
           code == static_cast<long>(SCARD_E_INVALID_HANDLE);
}

std::string Status::codeText() const {
    if (ok()) return {};
    return fmt::format("0x{:08X}", static_cast<uint32_t>(code));
}

std::string Status::text() const {
    if (ok()) return {};
    // The table's words where it has the status, so that every system says the same.
    const StatusRow* row = statusRow(code);
    return fmt::format("{} (0x{:08X})", row ? row->text : platform::pcscErrorText(code),
                       static_cast<uint32_t>(code));
}

DWORD timeoutMs(int64_t ms) {
    if (ms < 0) return INFINITE;
    if (ms > 4294967295LL) return 0xFFFFFFFE;
    return static_cast<DWORD>(ms);
}

Context& Context::operator=(Context&& o) noexcept {
    if (this != &o) {
        release();
        handle_ = o.handle_;
        owner_ = o.owner_;
        o.handle_ = 0;
    }
    return *this;
}

Status Context::establish(Context& out) {
    SCARDCONTEXT h = 0;
    LONG rv = invoke(api().establishContext, SCARD_SCOPE_SYSTEM, nullptr, nullptr, &h);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    out = Context();
    out.handle_ = h;
    out.owner_ = std::this_thread::get_id();
    return {};
}

void Context::release() {
    if (handle_ != 0 && !onOwner(owner_, "context")) {
        handle_ = 0;  // left to pcscd, which ends it with the process
        return;
    }
    if (handle_ != 0) {
        {
            ListsHeld alone(true);
            invoke(api().releaseContext, handle_);
        }
        forgetContext(handle_);
        handle_ = 0;
    }
}

Status Context::listReaders(std::vector<std::string>& names) const {
    names.clear();
    if (!onOwner(owner_, "context")) return Status{kWrongThread};
    DWORD size = 0;
    LONG rv = invoke(api().listReaders, handle_, nullptr, nullptr, &size);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    std::string buf(size, '\0');
    rv = invoke(api().listReaders, handle_, nullptr, buf.data(), &size);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    buf.resize(std::min<std::size_t>(size, buf.size()));
    std::size_t i = 0;
    while (i < buf.size() && buf[i] != '\0') {
        std::size_t end = buf.find('\0', i);
        if (end == std::string::npos) end = buf.size();
        names.emplace_back(buf, i, end - i);
        i = end + 1;
    }
    return {};
}

Status Context::connect(const std::string& reader, Card& out) const {
    return connect(reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, out);
}

Status Context::connect(const std::string& reader, DWORD share, DWORD preferred, Card& out) const {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv;
    if (!onOwner(owner_, "context")) return Status{kWrongThread};
    // pcscd would wait for the reader's transaction: one of the service's own
    // is waited for here, where the caller's cancel ends the wait. Made
    // without the lists' lock: behind another program's transaction the call
    // waits in pcscd, and whatever it held meanwhile would hold up the
    // service's other calls; its one change to the lists is left unguarded.
    if (listed() && !waitForOwn(reader, 0, rv)) return Status{rv};
    rv = invoke(api().connect, handle_, reader.c_str(), share, preferred, &h, &proto);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    out = Card();
    out.handle_ = h;
    out.context_ = handle_;
    out.owner_ = std::this_thread::get_id();
    out.protocol_ = proto;
    out.reader_ = reader;
    return {};
}

Status Context::getStatusChange(ReaderState& state, int64_t timeoutMillis) const {
    if (!onOwner(owner_, "context")) return Status{kWrongThread};
    SCARD_READERSTATE rs{};
    rs.szReader = state.name.c_str();
    rs.dwCurrentState = state.currentState;
    rs.dwEventState = state.eventState;
    LONG rv = invoke(api().getStatusChange, handle_, timeoutMs(timeoutMillis), &rs, 1);
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    state.eventState = static_cast<uint32_t>(rs.dwEventState);
    state.atr.assign(rs.rgbAtr, rs.rgbAtr + std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
    return {};
}

Status Context::getStatusChange(std::vector<ReaderState>& states, int64_t timeoutMillis) const {
    if (!onOwner(owner_, "context")) return Status{kWrongThread};
    std::vector<SCARD_READERSTATE> rs(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        rs[i].szReader = states[i].name.c_str();
        rs[i].dwCurrentState = states[i].currentState;
        rs[i].dwEventState = states[i].eventState;
    }
    LONG rv = invoke(api().getStatusChange, handle_, timeoutMs(timeoutMillis), rs.data(),
                     static_cast<DWORD>(rs.size()));
    if (rv != SCARD_S_SUCCESS) return Status{rv};
    for (std::size_t i = 0; i < states.size(); ++i) {
        states[i].eventState = static_cast<uint32_t>(rs[i].dwEventState);
        states[i].atr.assign(rs[i].rgbAtr,
                             rs[i].rgbAtr + std::min<DWORD>(rs[i].cbAtr, sizeof rs[i].rgbAtr));
    }
    return {};
}

Status Context::cancel(SCARDCONTEXT handle) {
    if (handle == 0) return {};
    return Status{invoke(api().cancel, handle)};
}

}  // namespace corvane::pcsc
