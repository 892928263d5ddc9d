#include "pcsc/pcsc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "pcsc/statuses.h"
#include "pcsc/worker.h"
#include "pcsc/writer_first_lock.h"

namespace corvane::pcsc {

Api& api() {
    static Api table = [] {
        // Calls behind another handle's transaction come back at once rather
        // than wait in the library; the waiting is done here (see below).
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

namespace {

// ---- pcsc-lite's lists of card handles --------------------------------------
//
// pcsc-lite keeps the card handles of every context of a process in lists of
// its own. Each call that names a handle looks it up through all of them,
// under a lock of the library's; SCardConnect and SCardDisconnect add to and
// take from their context's list without that lock, and SCardReleaseContext
// frees a list that a disconnect on another thread may be reading. Two
// threads doing either at once can leave one of them walking freed memory,
// whatever context each uses. So the calls that change the lists (connect,
// disconnect, release) are made alone, on the exclusive side of one lock for
// the process, and the calls that only name a handle beside one another, on
// its shared side. Writers go first, so that a stream of exchanges never
// keeps a client's release waiting; no call holds a side for longer than its
// card takes.
//
// No side is held while a call waits for a transaction: the service's own
// transactions are registered below, and a call that would wait for one
// waits here, outside the lock, on a condition variable that the
// transaction's end wakes (or the caller's cancel); behind another program's
// transaction the calls come back at once (PCSCLITE_NO_BLOCKING) and are made
// again every 100 ms, as the library itself would. SCardBeginTransaction,
// which waits in the library whatever it is told, is made once the handle's
// status says the reader is free. SCardConnect is the exception: pcscd makes
// it wait for another program's transaction, so it is made outside the lock
// (see Context::connect).
// Never destroyed: a thread written off while its call had not returned may
// still give it back as the process ends.
WriterFirstLock& lists() {
    static WriterFirstLock* l = new WriterFirstLock;
    return *l;
}

bool listed() {
    return api().processWideHandles;
}

// A call on the lists' shared side (naming a handle) or alone (changing them);
// nothing with entry points other than pcsc-lite's.
class ListsHeld {
public:
    ListsHeld(bool alone) : held_(listed()), alone_(alone) {
        if (!held_) return;
        if (alone)
            lists().lockAlone();
        else
            lists().lockShared();
    }
    ~ListsHeld() {
        if (!held_) return;
        if (alone_)
            lists().unlockAlone();
        else
            lists().unlockShared();
    }
    ListsHeld(const ListsHeld&) = delete;
    ListsHeld& operator=(const ListsHeld&) = delete;

private:
    bool held_, alone_;
};

// The transactions the service's handles hold, or are beginning, by handle.
struct OwnTransaction {
    std::string reader;
    SCARDCONTEXT context = 0;
    std::thread::id thread;  // the thread of the handle's context
    uint64_t party = 0;      // the page it was begun for
    bool held = false;       // else being begun
};
thread_local uint64_t currentParty = 0;

// Whether waiting for t would wait for the caller itself: its own thread's
// transaction, or its page's.
bool waitsForItself(const OwnTransaction& t) {
    return t.thread == std::this_thread::get_id() || (currentParty && t.party == currentParty);
}
std::mutex ownMu;
std::condition_variable ownChanged;
std::map<SCARDHANDLE, OwnTransaction> own;  // guarded by ownMu

// A handle of the service other than except in a transaction on reader.
const OwnTransaction* ownOn(const std::string& reader, SCARDHANDLE except) {
    for (const auto& [h, t] : own)
        if (h != except && t.reader == reader) return &t;
    return nullptr;
}

bool callerCancelled() {
    const ThreadContext* t = thisContext();
    return t && t->cancelled();
}

thread_local WhileWaiting* currentWhileWaiting = nullptr;

// Waits on ownChanged, lock held on ownMu, until woken or until; where the
// caller has something to end while it waits (WhileWaiting), until that is
// due too, and when it is, ends it with ownMu given back instead of waiting.
// Its caller looks at what it waits for again either way.
void waitOwn(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until =
                                                     std::chrono::steady_clock::time_point::max()) {
    if (WhileWaiting* w = WhileWaiting::current()) {
        const auto due = w->due();
        if (due <= std::chrono::steady_clock::now()) {
            lock.unlock();
            w->end();
            lock.lock();
            return;
        }
        until = std::min(until, due);
    }
    if (until == std::chrono::steady_clock::time_point::max())
        ownChanged.wait(lock);
    else
        ownChanged.wait_until(lock, until);
}

// Waits, outside the lists' lock, while a transaction of another of the
// service's handles holds reader. False when waiting makes no sense: the
// transaction is this thread's own (it could never end meanwhile) or the
// caller was cancelled; why says which.
bool waitForOwn(const std::string& reader, SCARDHANDLE except, long& why) {
    std::unique_lock lock(ownMu);
    for (;;) {
        const OwnTransaction* t = ownOn(reader, except);
        if (!t) return true;
        if (waitsForItself(*t)) {
            why = SCARD_E_SHARING_VIOLATION;
            return false;
        }
        if (callerCancelled()) {
            why = SCARD_E_CANCELLED;
            return false;
        }
        waitOwn(lock);
    }
}

// After a call came back with a sharing violation, before it is made again:
// while a transaction of the service holds the reader, until it ends; else
// (another program's) for the library's own poll interval. False when the
// call should answer the violation (or a cancel) instead.
bool waitToRetry(const std::string& reader, SCARDHANDLE handle, long& rv) {
    std::unique_lock lock(ownMu);
    if (ownOn(reader, handle)) {
        lock.unlock();
        return waitForOwn(reader, handle, rv);
    }
    // Another program's transaction (or exclusive handle): as the library polls.
    waitOwn(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (!callerCancelled()) return true;
    rv = SCARD_E_CANCELLED;
    return false;
}

// Whether the calling thread is the owner's; a call elsewhere is a fault of
// the caller's, written once a process.
bool onOwner(const std::thread::id& owner, const char* what) {
    if (!listed() || owner == std::this_thread::get_id()) return true;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        logf("A PC/SC {} was used on a thread other than its context's: refused", what);
    return false;
}
constexpr LONG kWrongThread = SCARD_F_INTERNAL_ERROR;

void forgetOwn(SCARDHANDLE h) {
    {
        std::lock_guard lock(ownMu);
        if (own.erase(h) == 0) return;
    }
    ownChanged.notify_all();
}

void forgetContext(SCARDCONTEXT c) {
    {
        std::lock_guard lock(ownMu);
        if (std::erase_if(own, [c](const auto& e) { return e.second.context == c; }) == 0) return;
    }
    ownChanged.notify_all();
}

// An entry point left out (the mock readers leave out what they do not
// simulate) answers SCARD_E_UNSUPPORTED_FEATURE.
template <class Fn, class... Args>
LONG invoke(Fn fn, Args... args) {
    return fn ? fn(args...) : static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}

// Makes call on the lists' shared side, again while it comes back with a
// sharing violation (another handle's transaction or exclusive access), as
// pcsc-lite would in blocking mode, waiting outside the lock in between.
template <class F>
LONG sharedRetrying(const std::string& reader, SCARDHANDLE handle, F&& call) {
    for (;;) {
        LONG rv;
        {
            ListsHeld shared(false);
            rv = call();
        }
        long why = rv;
        if (rv != SCARD_E_SHARING_VIOLATION || !listed() || !waitToRetry(reader, handle, why))
            return static_cast<LONG>(why);
    }
}

}  // namespace

WhileWaiting::WhileWaiting(FunctionRef<std::chrono::steady_clock::time_point()> due,
                           FunctionRef<void()> end)
    : saved_(currentWhileWaiting), due_(due), end_(end) {
    currentWhileWaiting = this;
}

WhileWaiting::~WhileWaiting() {
    currentWhileWaiting = saved_;
}

WhileWaiting* WhileWaiting::current() {
    WhileWaiting* w = currentWhileWaiting;
    return w && !w->ending_ ? w : nullptr;
}

void WhileWaiting::end() {
    // What it ends makes PC/SC calls that may wait again: without it.
    ending_ = true;
    end_();
    ending_ = false;
}

Party::Party(uint64_t page) : saved_(currentParty) {
    currentParty = page;
}

Party::~Party() {
    currentParty = saved_;
}

std::size_t transactionsHeld() {
    std::lock_guard lock(ownMu);
    std::size_t n = 0;
    for (const auto& [h, t] : own) n += t.held;
    return n;
}

void wakeTransactionWaiters() {
    // Taken and given back, so that a waiter between its check and its wait
    // is not missed.
    { std::lock_guard lock(ownMu); }
    ownChanged.notify_all();
}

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
    // The table's words where it has the status, so that every system says the same.
    const StatusRow* row = statusRow(code);
    return fmt::format("{} (0x{:08X})", row ? row->text : platform::pcscErrorText(code),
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
    // Zero is what ThreadContext publishes while it has no context, so there is nothing to cancel
    // and that is no error.
    if (handle == 0) return {};
    return Status{invoke(api().cancel, handle)};
}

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
