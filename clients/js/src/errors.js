// The error of the alias client and of its helpers.

/** A failure the service reported, or a call that could not complete. */
export class CorvaneError extends Error {
  constructor(message, code, reason) {
    super(message);
    this.name = 'CorvaneError';
    this.code = code;
    // What GetLastError said about a call that answered false or "".
    if (reason) this.reason = reason;
  }
}
