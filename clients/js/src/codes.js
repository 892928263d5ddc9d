// PC/SC's statuses as the client knows them, in one table: for each, its
// pcsc-lite constant, its response-code name (null for a status that has
// none), the error a page of the smart-card API gets for it, and for one
// without a name what it means. The named rows are the service's own list of
// names (0x80100022 is what other platforms answer for an unsupported
// feature); a status in no row is an "UnknownError" DOMException. One row a
// line, so that other tools may read the table as text.

export const PCSC_STATUSES = Object.freeze(/** @type {const} */ ([
  { code: 0x8010001D, constant: 'SCARD_E_NO_SERVICE', name: 'no-service', error: 'SmartCardError' },
  { code: 0x8010000C, constant: 'SCARD_E_NO_SMARTCARD', name: 'no-smartcard', error: 'SmartCardError' },
  { code: 0x80100010, constant: 'SCARD_E_NOT_READY', name: 'not-ready', error: 'SmartCardError' },
  { code: 0x80100016, constant: 'SCARD_E_NOT_TRANSACTED', name: 'not-transacted', error: 'SmartCardError' },
  { code: 0x8010000F, constant: 'SCARD_E_PROTO_MISMATCH', name: 'proto-mismatch', error: 'SmartCardError' },
  { code: 0x80100017, constant: 'SCARD_E_READER_UNAVAILABLE', name: 'reader-unavailable', error: 'SmartCardError' },
  { code: 0x80100069, constant: 'SCARD_W_REMOVED_CARD', name: 'removed-card', error: 'SmartCardError' },
  { code: 0x80100068, constant: 'SCARD_W_RESET_CARD', name: 'reset-card', error: 'SmartCardError' },
  { code: 0x80100031, constant: 'SCARD_E_SERVER_TOO_BUSY', name: 'server-too-busy', error: 'SmartCardError' },
  { code: 0x8010000B, constant: 'SCARD_E_SHARING_VIOLATION', name: 'sharing-violation', error: 'SmartCardError' },
  { code: 0x80100012, constant: 'SCARD_E_SYSTEM_CANCELLED', name: 'system-cancelled', error: 'SmartCardError' },
  { code: 0x80100009, constant: 'SCARD_E_UNKNOWN_READER', name: 'unknown-reader', error: 'SmartCardError' },
  { code: 0x80100067, constant: 'SCARD_W_UNPOWERED_CARD', name: 'unpowered-card', error: 'SmartCardError' },
  { code: 0x80100066, constant: 'SCARD_W_UNRESPONSIVE_CARD', name: 'unresponsive-card', error: 'SmartCardError' },
  { code: 0x80100065, constant: 'SCARD_W_UNSUPPORTED_CARD', name: 'unsupported-card', error: 'SmartCardError' },
  { code: 0x8010001F, constant: 'SCARD_E_UNSUPPORTED_FEATURE', name: 'unsupported-feature', error: 'SmartCardError' },
  { code: 0x80100022, constant: 'SCARD_E_UNSUPPORTED_FEATURE', name: 'unsupported-feature', error: 'SmartCardError' },
  { code: 0x80100002, constant: 'SCARD_E_CANCELLED', name: null, error: 'UnknownError', meaning: 'the call was cancelled' },
  { code: 0x80100003, constant: 'SCARD_E_INVALID_HANDLE', name: null, error: 'InvalidStateError', meaning: 'no such context or handle' },
  { code: 0x80100004, constant: 'SCARD_E_INVALID_PARAMETER', name: null, error: 'TypeError', meaning: 'an argument is not valid' },
  { code: 0x80100006, constant: 'SCARD_E_NO_MEMORY', name: null, error: 'UnknownError', meaning: 'out of memory' },
  { code: 0x8010000A, constant: 'SCARD_E_TIMEOUT', name: null, error: 'UnknownError', meaning: 'the time limit passed' },
  { code: 0x80100013, constant: 'SCARD_F_COMM_ERROR', name: null, error: 'UnknownError', meaning: 'PC/SC lost its connection to its daemon' },
  { code: 0x80100018, constant: 'SCARD_P_SHUTDOWN', name: null, error: 'AbortError', meaning: 'PC/SC is shutting down' },
  { code: 0x8010001E, constant: 'SCARD_E_SERVICE_STOPPED', name: null, error: 'InvalidStateError', meaning: 'the PC/SC service stopped' },
  { code: 0x8010002E, constant: 'SCARD_E_NO_READERS_AVAILABLE', name: null, error: 'UnknownError', meaning: 'no readers available' },
]));
for (const row of PCSC_STATUSES) Object.freeze(row);

/** The response codes a SmartCardError carries, each once. */
export const RESPONSE_CODES = Object.freeze([...new Set(PCSC_STATUSES.flatMap((s) => (s.name ? [s.name] : [])))]);

const BY_CODE = new Map(PCSC_STATUSES.map((s) => [s.code, s]));

/** The table's row for a status, or null. */
export const pcscStatus = (code) => BY_CODE.get(code) ?? null;

/** The status of a pcsc-lite constant's name ("SCARD_E_CANCELLED"). */
export function codeOf(constant) {
  const row = PCSC_STATUSES.find((s) => s.constant === constant);
  if (!row) throw new Error(`no PC/SC status ${constant} in the table`);
  return row.code;
}
