#pragma once
// Thin RAII layer over pcsc-lite: each SCard call is wrapped once, and its
// status comes back as a Status value carrying the library's description.
// Contexts and card handles are released by their destructors.
//
// pcsc-lite wants each context used from one thread: a Context and the cards
// opened through it belong to the thread that established it (see Worker).
// Context::cancel is the one call made from elsewhere.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/pcsc_api.h"

#include "common/function_ref.h"

namespace corvane::pcsc {

inline constexpr uint32_t kStateUnaware = SCARD_STATE_UNAWARE;
inline constexpr uint32_t kStateChanged = SCARD_STATE_CHANGED;
inline constexpr uint32_t kStateUnknown = SCARD_STATE_UNKNOWN;
inline constexpr uint32_t kStateEmpty = SCARD_STATE_EMPTY;
inline constexpr uint32_t kStatePresent = SCARD_STATE_PRESENT;
inline constexpr long kTimeout = static_cast<long>(SCARD_E_TIMEOUT);
inline constexpr long kCancelled = static_cast<long>(SCARD_E_CANCELLED);
inline constexpr long kNoReaders = static_cast<long>(SCARD_E_NO_READERS_AVAILABLE);
// The pseudo reader whose state counts readers coming and going.
inline constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";

struct Status {
    long code = SCARD_S_SUCCESS;
    bool ok() const { return code == SCARD_S_SUCCESS; }
    // "Service not available. (0x8010001D)"; empty for success.
    std::string text() const;
    // "0x8010001D"; empty for success.
    std::string codeText() const;
};

// The PC/SC service is gone or no longer knows the context (it was restarted).
bool serviceGone(long code);

// The SCard entry points the service uses: pcsc-lite's, or in mock mode the
// mock readers'. Tests may point these at stand-ins for behaviour the real
// stack cannot be made to show on demand. A call through an entry left null
// answers SCARD_E_UNSUPPORTED_FEATURE.
struct Api {
    LONG (*establishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    LONG (*releaseContext)(SCARDCONTEXT);
    LONG (*listReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    LONG (*connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    LONG (*disconnect)(SCARDHANDLE, DWORD);
    LONG(*transmit)
    (SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
    LONG (*getStatusChange)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
    LONG (*status)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
    LONG (*cancel)(SCARDCONTEXT);
    LONG (*beginTransaction)(SCARDHANDLE);
    LONG (*endTransaction)(SCARDHANDLE, DWORD);
    LONG (*control)(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD);
    LONG (*getAttrib)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
    // Later entries default to null, so that a table written before them
    // still reads whole.
    LONG (*reconnect)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) = nullptr;
    LONG (*setAttrib)(SCARDHANDLE, DWORD, LPCBYTE, DWORD) = nullptr;
    // pcsc-lite's entry points: the card handles of every context of the
    // process are kept in lists of the library's own (see pcsc.cpp), and a
    // call behind another handle's transaction waits in the library.
    bool processWideHandles = false;
};
Api& api();

// Converts a time limit in milliseconds: negative means infinite, values past
// the 32-bit range become 0xFFFFFFFE.
DWORD timeoutMs(int64_t ms);

class Card;

struct ReaderState {
    std::string name;
    uint32_t currentState = kStateUnaware;
    uint32_t eventState = 0;
    std::vector<uint8_t> atr;
};

// A context and the cards opened through it belong to the thread that
// established it: with pcsc-lite, a call made on another thread is refused
// (SCARD_F_INTERNAL_ERROR, and a line in the log) without reaching the
// library, and a card or context let go there is forgotten rather than
// disconnected or released (the owner's release of the context frees it in
// pcscd).
class Context {
public:
    Context() = default;
    Context(Context&& o) noexcept : handle_(o.handle_), owner_(o.owner_) { o.handle_ = 0; }
    Context& operator=(Context&& o) noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { release(); }

    // SCARD_SCOPE_SYSTEM, reserved arguments null.
    static Status establish(Context& out);
    bool valid() const { return handle_ != 0; }
    SCARDCONTEXT handle() const { return handle_; }
    void release();

    // The reader names in the service's order; every failure comes back as is,
    // SCARD_E_NO_READERS_AVAILABLE included.
    Status listReaders(std::vector<std::string>& names) const;

    // Shared access, T0 or T1 preferred.
    Status connect(const std::string& reader, Card& out) const;
    // The share mode (SCARD_SHARE_*) and preferred protocols (SCARD_PROTOCOL_*,
    // 0 for none) as given.
    Status connect(const std::string& reader, DWORD share, DWORD preferred, Card& out) const;

    // On success the event state and ATR are written back; on failure the
    // record is left as it was.
    Status getStatusChange(ReaderState& state, int64_t timeoutMillis) const;
    // The same for several readers at once.
    Status getStatusChange(std::vector<ReaderState>& states, int64_t timeoutMillis) const;

    // Ends a status-change call in flight on the context; safe from any thread.
    static Status cancel(SCARDCONTEXT handle);

private:
    SCARDCONTEXT handle_ = 0;
    std::thread::id owner_;
};

class Card {
public:
    Card() = default;
    Card(Card&& o) noexcept
        : handle_(o.handle_),
          context_(o.context_),
          owner_(o.owner_),
          protocol_(o.protocol_),
          reader_(std::move(o.reader_)),
          kept_(std::move(o.kept_)) {
        o.handle_ = 0;
    }
    Card& operator=(Card&& o) noexcept;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    ~Card() { disconnect(); }

    bool valid() const { return handle_ != 0; }
    // "T=0", "T=1", "RAW" or "".
    const char* protocolName() const;
    // The active protocol (SCARD_PROTOCOL_*), 0 when none was negotiated.
    DWORD protocol() const { return protocol_; }
    // Receives at most 65548 bytes.
    Status transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response) const;
    // The same with the PCI of the given protocol (SCARD_PROTOCOL_*; 0: the
    // active one).
    Status transmit(DWORD protocol, std::span<const uint8_t> command,
                    std::vector<uint8_t>& response) const;
    // Leaves the card; the handle is gone afterwards whatever the outcome. A
    // transaction the handle holds ends with it.
    Status disconnect();
    // With a disposition (SCARD_LEAVE_CARD, SCARD_RESET_CARD...). The handle
    // is gone afterwards unless PC/SC refused the call and still holds it.
    Status disconnect(DWORD disposition);
    // SCardReconnect; the active protocol follows it.
    Status reconnect(DWORD share, DWORD preferred, DWORD initialization);
    // SCardStatus whole: the reader's name, the state word (SCARD_PRESENT,
    // SCARD_POWERED...), the active protocol and the ATR.
    Status status(std::string& reader, uint32_t& stateOut, uint32_t& protocolOut,
                  std::vector<uint8_t>& atr) const;
    // The card's state (SCARD_PRESENT, SCARD_POWERED...) and ATR.
    Status state(uint32_t& stateOut, std::vector<uint8_t>* atr = nullptr) const;
    Status beginTransaction() const;
    // disposition: SCARD_LEAVE_CARD, or SCARD_RESET_CARD so that what the
    // transaction unlocked on the card is locked again.
    Status endTransaction(DWORD disposition = SCARD_LEAVE_CARD) const;
    Status control(uint32_t code, std::span<const uint8_t> in, std::vector<uint8_t>& out) const;
    Status attribute(uint32_t id, std::vector<uint8_t>& out) const;
    Status setAttribute(uint32_t id, std::span<const uint8_t> value) const;

    // Keeps what while the handle is open: it goes when the handle does (a
    // caller's count of open handles, say).
    void keepWhileOpen(std::shared_ptr<void> what) { kept_ = std::move(what); }
    // What it keeps, handed over (to the handle that takes its place).
    std::shared_ptr<void> takeKept() { return std::move(kept_); }
    bool keeps() const { return kept_ != nullptr; }

private:
    friend class Context;
    SCARDHANDLE handle_ = 0;
    SCARDCONTEXT context_ = 0;  // the context it was opened through
    std::thread::id owner_;     // the context's thread
    DWORD protocol_ = 0;
    std::string reader_;
    std::shared_ptr<void> kept_;
};

// The page whose calls the calling thread makes while it lives (0: none
// named). A call that would wait for a transaction that a handle of the same
// page holds, through any of its contexts or connections, is refused at once
// (SCARD_E_SHARING_VIOLATION): only a later call of that page could end it.
class Party {
public:
    explicit Party(uint64_t page);
    ~Party();
    Party(const Party&) = delete;
    Party& operator=(const Party&) = delete;

private:
    uint64_t saved_;
};

// While it lives, a call of the calling thread that waits in the service
// for another handle's transaction (SCardConnect, SCardTransmit and the
// other calls that would wait) wakes when due says, and runs end, with no
// lock held, before it waits on: for what only this thread could end while
// it waits (its own transactions held past their time, whose end would wait
// for the call). Both must outlive it; neither runs inside end.
class WhileWaiting {
public:
    WhileWaiting(FunctionRef<std::chrono::steady_clock::time_point()> due, FunctionRef<void()> end);
    ~WhileWaiting();
    WhileWaiting(const WhileWaiting&) = delete;
    WhileWaiting& operator=(const WhileWaiting&) = delete;

    // The one of the calling thread, while it may run (not inside its end).
    static WhileWaiting* current();
    std::chrono::steady_clock::time_point due() const { return due_(); }
    void end();

private:
    WhileWaiting* saved_;
    FunctionRef<std::chrono::steady_clock::time_point()> due_;
    FunctionRef<void()> end_;
    bool ending_ = false;
};

// How many transactions the service's own handles hold, over every context.
std::size_t transactionsHeld();
// Wakes the calls waiting for one of the service's transactions, so that a
// cancelled one sees it (ThreadContext::cancelled).
void wakeTransactionWaiters();

}  // namespace corvane::pcsc
