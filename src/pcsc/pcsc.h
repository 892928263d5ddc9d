#pragma once
// Thin RAII layer over pcsc-lite: each SCard call is wrapped once, and its
// status comes back as a Status value carrying the library's description.
// Contexts and card handles are released by their destructors.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::pcsc {

inline constexpr uint32_t kStateUnaware = SCARD_STATE_UNAWARE;
inline constexpr uint32_t kStateEmpty = SCARD_STATE_EMPTY;
inline constexpr uint32_t kStatePresent = SCARD_STATE_PRESENT;
inline constexpr long kTimeout = static_cast<long>(SCARD_E_TIMEOUT);

struct Status {
    long code = SCARD_S_SUCCESS;
    bool ok() const { return code == SCARD_S_SUCCESS; }
    // "Service not available. (0x8010001D)"; empty for success.
    std::string text() const;
};

// The SCard entry points the service uses. Tests may point these at stand-ins
// for behaviour the real stack cannot be made to show on demand.
struct Api {
    LONG (*establishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    LONG (*releaseContext)(SCARDCONTEXT);
    LONG (*listReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    LONG (*connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    LONG (*disconnect)(SCARDHANDLE, DWORD);
    LONG (*transmit)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                     LPBYTE, LPDWORD);
    LONG (*getStatusChange)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
    LONG (*status)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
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

class Context {
public:
    Context() = default;
    Context(Context&& o) noexcept : handle_(o.handle_) { o.handle_ = 0; }
    Context& operator=(Context&& o) noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { release(); }

    // SCARD_SCOPE_SYSTEM, reserved arguments null.
    static Status establish(Context& out);
    bool valid() const { return handle_ != 0; }
    void release();

    // The reader names in the service's order; every failure comes back as is,
    // SCARD_E_NO_READERS_AVAILABLE included.
    Status listReaders(std::vector<std::string>& names) const;

    // Shared access, T0 or T1 preferred.
    Status connect(const std::string& reader, Card& out) const;

    // On success the event state and ATR are written back; on failure the
    // record is left as it was.
    Status getStatusChange(ReaderState& state, int64_t timeoutMillis) const;

private:
    SCARDCONTEXT handle_ = 0;
};

class Card {
public:
    Card() = default;
    Card(Card&& o) noexcept : handle_(o.handle_), protocol_(o.protocol_) { o.handle_ = 0; }
    Card& operator=(Card&& o) noexcept;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    ~Card() { disconnect(); }

    bool valid() const { return handle_ != 0; }
    // Receives at most 65548 bytes.
    Status transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response) const;
    // Leaves the card; the handle is gone afterwards whatever the outcome.
    Status disconnect();
    // The card's state as the service sees it (SCARD_PRESENT, SCARD_POWERED...).
    Status state(uint32_t& stateOut) const;

private:
    friend class Context;
    SCARDHANDLE handle_ = 0;
    DWORD protocol_ = 0;
};

}  // namespace corvane::pcsc
