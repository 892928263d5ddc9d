// The errors of the smart-card API: a SmartCardError for a PC/SC status that
// has a response code, and for each other answer the error its table names.
import { RESPONSE_CODES, pcscStatus } from './codes.js';

const NAMED = new Set(RESPONSE_CODES);

/** A PC/SC failure that has a response code. */
export class SmartCardError extends DOMException {
  #responseCode;

  constructor(message = '', options = undefined) {
    const code = options?.responseCode;
    if (!NAMED.has(code)) throw new TypeError(`SmartCardError: responseCode must be one of ${RESPONSE_CODES.join(', ')}`);
    super(String(message), 'SmartCardError');
    this.#responseCode = code;
  }

  get responseCode() {
    return this.#responseCode;
  }
}

export const invalidState = (message) => new DOMException(message, 'InvalidStateError');
export const closedError = (what) => invalidState(`${what}: the context's connection to the service has closed`);

const hex8 = (n) => `0x${n.toString(16).toUpperCase().padStart(8, '0')}`;
export const statusOf = (answer) => Number.parseInt(answer.code, 16) >>> 0;

// The error a page gets for a failed answer: a SmartCardError for a status
// with a name (the answer's, else the table's), else the table's error, and
// an "UnknownError" DOMException for a status the table does not know.
export function failure(what, answer) {
  const status = statusOf(answer);
  const row = pcscStatus(status);
  const name = NAMED.has(answer.name) ? answer.name : row?.name;
  const why = typeof answer.refused === 'string' ? answer.refused
    : `PC/SC answered ${hex8(status)}${name ? ` (${name})` : row?.meaning ? `: ${row.meaning}` : ''}`;
  const message = `${what}: ${why}`;
  if (name) return new SmartCardError(message, { responseCode: name });
  const error = row?.error ?? 'UnknownError';
  return error === 'TypeError' ? new TypeError(message) : new DOMException(message, error);
}
