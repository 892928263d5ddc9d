#include "pcsc/statuses.h"

namespace corvane::pcsc {

namespace {

// clang-format off
constexpr StatusRow kStatuses[] = {
    {0x8010001D, "SCARD_E_NO_SERVICE", "no-service", "Service not available."},
    {0x8010000C, "SCARD_E_NO_SMARTCARD", "no-smartcard", "No smart card inserted."},
    {0x80100010, "SCARD_E_NOT_READY", "not-ready", "Subsystem not ready."},
    {0x80100016, "SCARD_E_NOT_TRANSACTED", "not-transacted", "Transaction failed."},
    {0x8010000F, "SCARD_E_PROTO_MISMATCH", "proto-mismatch", "Card protocol mismatch."},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE", "reader-unavailable", "Reader is unavailable."},
    {0x80100069, "SCARD_W_REMOVED_CARD", "removed-card", "Card was removed."},
    {0x80100068, "SCARD_W_RESET_CARD", "reset-card", "Card was reset."},
    {0x80100031, "SCARD_E_SERVER_TOO_BUSY", "server-too-busy", "Unknown error: 0x80100031"},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION", "sharing-violation", "Sharing violation."},
    {0x80100012, "SCARD_E_SYSTEM_CANCELLED", "system-cancelled", "System cancelled."},
    {0x80100009, "SCARD_E_UNKNOWN_READER", "unknown-reader", "Unknown reader specified."},
    {0x80100067, "SCARD_W_UNPOWERED_CARD", "unpowered-card", "Card is unpowered."},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD", "unresponsive-card", "Card is unresponsive."},
    {0x80100065, "SCARD_W_UNSUPPORTED_CARD", "unsupported-card", "Card is not supported."},
    {0x8010001F, "SCARD_E_UNSUPPORTED_FEATURE", "unsupported-feature", "Feature not supported."},
    // What other platforms answer for the same.
    {0x80100022, "SCARD_E_UNSUPPORTED_FEATURE", "unsupported-feature", "Unknown error: 0x80100022"},
    {0x80100002, "SCARD_E_CANCELLED", "", "Command cancelled."},
    {0x80100003, "SCARD_E_INVALID_HANDLE", "", "Invalid handle."},
    {0x80100004, "SCARD_E_INVALID_PARAMETER", "", "Invalid parameter given."},
    {0x80100006, "SCARD_E_NO_MEMORY", "", "Not enough memory."},
    {0x8010000A, "SCARD_E_TIMEOUT", "", "Command timeout."},
    {0x80100013, "SCARD_F_COMM_ERROR", "", "RPC transport error."},
    {0x80100018, "SCARD_P_SHUTDOWN", "", "Unknown error: 0x80100018"},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED", "", "Service was stopped."},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "", "Cannot find a smart card reader."},
};
// clang-format on

}  // namespace

std::span<const StatusRow> statusTable() {
    return kStatuses;
}

const StatusRow* statusRow(long code) {
    for (const StatusRow& row : kStatuses)
        if (static_cast<long>(row.code) == code) return &row;
    return nullptr;
}

std::string_view statusName(long code) {
    const StatusRow* row = statusRow(code);
    return row ? row->name : std::string_view();
}

long statusNamed(std::string_view name) {
    if (name.empty()) return 0;
    for (const StatusRow& row : kStatuses)
        if (row.name == name) return static_cast<long>(row.code);
    return 0;
}

}  // namespace corvane::pcsc
