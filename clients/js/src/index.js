// Client for the Corvane smart-card service. No runtime dependencies: it uses
// the WebSocket of the browser or of Node (22 and later), else the `ws`
// package when it is installed (Node 18 and 20), or one passed in.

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

const hexByte = (b) => b.toString(16).toUpperCase().padStart(2, '0');

/** "61 00" for the bytes 0x61 0x00. */
export function toHex(bytes) {
  return Array.from(bytes, hexByte).join(' ');
}

/** Bytes from a hex text; blanks and colons between bytes are allowed. */
export function fromHex(text) {
  const clean = text.replace(/[\s:]/g, '');
  if (clean.length % 2 !== 0 || /[^0-9a-fA-F]/.test(clean)) {
    throw new CorvaneError(`not a hex byte string: ${JSON.stringify(text)}`, 'BAD_HEX');
  }
  const out = new Uint8Array(clean.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(clean.substr(i * 2, 2), 16);
  return out;
}

function fromBase64(text) {
  if (typeof text !== 'string') return new Uint8Array(0);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const STATUS_WORDS = {
  '9000': 'Success',
  '6700': 'Wrong length',
  '6982': 'Security status not satisfied',
  '6983': 'Authentication method blocked',
  '6985': 'Conditions of use not satisfied',
  '6A80': 'Incorrect data',
  '6A81': 'Function not supported',
  '6A82': 'File or application not found',
  '6A86': 'Incorrect P1 or P2',
  '6A88': 'Referenced data not found',
  '6D00': 'Instruction not supported',
  '6E00': 'Class not supported',
  '6F00': 'No precise diagnosis',
};

/** A name for the status word at the end of a response ("Success" for 90 00). */
export function statusWordName(response) {
  if (response.length < 2) return 'No status word';
  const sw1 = response[response.length - 2];
  const sw2 = response[response.length - 1];
  const key = hexByte(sw1) + hexByte(sw2);
  if (STATUS_WORDS[key]) return STATUS_WORDS[key];
  if (sw1 === 0x61) return `Response bytes still available (${sw2})`;
  if (sw1 === 0x6c) return `Wrong length, exact length is ${sw2}`;
  if (sw1 === 0x63 && (sw2 & 0xf0) === 0xc0) return `Verification failed, ${sw2 & 0x0f} tries left`;
  if (sw1 === 0x62 || sw1 === 0x63) return 'Warning';
  return 'Error';
}

/** PC/SC attribute ids the service passes through to GetAttribute. */
export const Attribute = Object.freeze({
  VENDOR_NAME: 0x10100,
  VENDOR_IFD_TYPE: 0x10101,
  VENDOR_IFD_VERSION: 0x10102,
  VENDOR_IFD_SERIAL_NO: 0x10103,
  ATR_STRING: 0x90303,
});

// Command bytes go as an array of numbers: the service reads a text as base64
// first, so a hex text such as "00A40400" would be taken for base64.
function byteArray(bytes) {
  if (typeof bytes === 'string') return Array.from(fromHex(bytes));
  const arr = Array.from(bytes ?? []);
  for (const b of arr) {
    if (!Number.isInteger(b) || b < 0 || b > 255) {
      throw new CorvaneError(`not a byte: ${b}`, 'BAD_BYTE');
    }
  }
  return arr;
}

const READER_EVENTS = new Set(['CardInserted', 'CardRemoved', 'ReaderAdded', 'ReaderRemoved']);

function abortReason(signal) {
  return signal.reason ?? new DOMException('The wait was aborted', 'AbortError');
}

// Kept in a variable so that bundlers for the browser leave `ws` alone: the
// browser has its own WebSocket and never reaches this import.
const WS_PACKAGE = 'ws';

async function webSocketClass(options) {
  if (options.WebSocket) return options.WebSocket;
  if (globalThis.WebSocket) return globalThis.WebSocket;
  try {
    const mod = await import(WS_PACKAGE);
    return mod.WebSocket ?? mod.default;
  } catch {
    throw new CorvaneError(
      'no WebSocket here: install the "ws" package (npm install ws) or pass options.WebSocket',
      'NO_WEBSOCKET',
    );
  }
}

/** The HTTP base of a service from its WebSocket address: ws://h:p/ws -> http://h:p */
export function httpBase(url) {
  const u = new URL(url);
  u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
  return `${u.protocol}//${u.host}`;
}

/**
 * The service's /info. Pages on another origin than the service cannot read
 * it (the service sends no CORS headers): that rejects with a TypeError.
 */
export async function serviceInfo(url, { signal } = {}) {
  const res = await fetch(`${httpBase(url)}/info`, { signal });
  if (!res.ok) throw new CorvaneError(`/info answered ${res.status}`, 'INFO_FAILED');
  return res.json();
}

/**
 * Opens a connection to the service.
 * @param {string} url e.g. "ws://localhost:5200/ws"
 * @param {object} [options] WebSocket (a constructor), token (sent as
 *   "Authorization: Bearer ..." where the WebSocket allows headers),
 *   onFrame(direction, text) to watch every frame.
 */
export async function connect(url, options = {}) {
  const Ctor = await webSocketClass(options);
  let ws;
  try {
    ws = options.token
      ? new Ctor(url, { headers: { Authorization: `Bearer ${options.token}` } })
      : new Ctor(url);
  } catch (e) {
    throw new CorvaneError(`could not connect to ${url}: ${e.message}`, 'CONNECT_FAILED');
  }
  const client = new Client(ws, options);
  return new Promise((resolve, reject) => {
    const onOpen = () => {
      cleanup();
      resolve(client);
    };
    const onFail = () => {
      cleanup();
      reject(new CorvaneError(`could not connect to ${url}`, 'CONNECT_FAILED'));
    };
    const cleanup = () => {
      ws.removeEventListener('open', onOpen);
      ws.removeEventListener('error', onFail);
      ws.removeEventListener('close', onFail);
    };
    ws.addEventListener('open', onOpen);
    ws.addEventListener('error', onFail);
    ws.addEventListener('close', onFail);
  });
}

const readerInfo = (r) => ({ name: r.name, cardPresent: !!r.cardPresent, atr: fromBase64(r.atr) });

export class Client {
  constructor(ws, options = {}) {
    this.ws = ws;
    this.onFrame = options.onFrame ?? null;
    this.nextId = 1;
    this.pending = new Map(); // id -> {resolve, reject, method, cancel}, in the order sent
    this.jobs = new Map(); // processId -> {resolve, reject}
    this.early = new Map(); // processId -> notification that came before its id was known
    this.listeners = new Set();
    this.readerCallbacks = new Set();
    this.closed = null;
    ws.addEventListener('message', (ev) => this.#onMessage(ev.data));
    ws.addEventListener('close', (ev) => this.#onClose(ev.code, ev.reason));
  }

  /** Calls notification listeners with every frame that is not a response. */
  addListener(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** True until the connection has closed. */
  get open() {
    return !this.closed;
  }

  close(code = 1000) {
    this.ws.close(code);
  }

  /** Sends one request; resolves to its "result" (undefined when none). */
  call(method, args = []) {
    return this.#send(method, args).promise;
  }

  #send(method, args) {
    if (this.closed) return { id: null, promise: Promise.reject(this.closed) };
    const id = String(this.nextId++);
    const text = JSON.stringify({ id, method, args });
    const promise = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method, cancel: null });
      this.onFrame?.('out', text);
      this.ws.send(text);
    });
    return { id, promise };
  }

  // A call that answers false, "" or null failed: the service keeps why.
  async #failure(message, code) {
    let reason;
    try {
      reason = await this.lastError();
    } catch {}
    const why = reason?.message ? `: ${reason.message}` : '';
    return new CorvaneError(message + why, code, reason);
  }

  connectToReader(alias) { return this.call('ConnectToReader', [alias]); }
  async disconnectFromReader(alias) { await this.call('DisconnectFromReader', [alias]); }
  getDeviceName(alias) { return this.call('GetDeviceName', [alias]); }
  getDeviceType(alias) { return this.call('GetDeviceType', [alias]); }
  async setCardType(alias, cardType) { await this.call('SetCardType', [alias, cardType]); }
  getCardType(alias) { return this.call('GetCardType', [alias]); }
  createCardContext(alias) { return this.call('CreateCardContext', [alias]); }
  async destroyCardContext(alias, context = '') { await this.call('DestroyCardContext', [alias, context]); }
  connectToCard(alias) { return this.call('ConnectToCard', [alias]); }
  isConnectedToCard(alias) { return this.call('IsConnectedToCard', [alias]); }
  async disconnectFromCard(alias) { await this.call('DisconnectFromCard', [alias]); }
  reconnectToCard(alias) { return this.call('ReconnectToCard', [alias]); }
  getChipIdentifier() { return this.call('GetChipIdentifier', []); }
  beginTransaction(alias) { return this.call('BeginTransaction', [alias]); }
  endTransaction(alias) { return this.call('EndTransaction', [alias]); }

  /** The workstation's readers, each with its card's ATR (empty without a card). */
  async listReaders() {
    const list = await this.call('ListReaders', []);
    return Array.isArray(list) ? list.map(readerInfo) : [];
  }

  /** Attaches the reader of exactly that name under the alias; false when there is none. */
  attachReader(alias, readerName) { return this.call('AttachReader', [alias, readerName]); }

  /** The state of the alias's reader and card; null when the alias is not attached. */
  async getCardStatus(alias) {
    const st = await this.call('GetCardStatus', [alias]);
    if (!st || typeof st !== 'object') return null;
    return {
      reader: st.reader,
      cardPresent: !!st.cardPresent,
      connected: !!st.connected,
      protocol: st.protocol ?? '',
      atr: fromBase64(st.atr),
    };
  }

  /** The last failure of this connection; every field "" when there was none. */
  async lastError() {
    const e = await this.call('GetLastError', []);
    return { code: e?.code ?? '', message: e?.message ?? '', method: e?.method ?? '' };
  }

  /** Ends this connection's running wait; true when one was running. */
  cancelWait() { return this.call('CancelWait', []); }

  /** Mock mode only: puts a card into a mock reader or takes it out. */
  simulateCard(readerName, present = true) { return this.call('SimulateCard', [readerName, !!present]); }

  /**
   * Sends a command APDU (Uint8Array, array of bytes or hex text) and resolves
   * to the response bytes, status word included. Rejects when the service
   * reports a failure (no reader, no card, a transmit error), with the reason.
   */
  async sendRawCmd(alias, bytes) {
    const result = await this.call('SendRawCmd', [alias, null, byteArray(bytes)]);
    if (typeof result !== 'string' || result === '') {
      throw await this.#failure(`SendRawCmd failed on reader ${JSON.stringify(alias)}`, 'EXCHANGE_FAILED');
    }
    return fromBase64(result);
  }

  /** A reader control call (SCardControl); resolves to the reader's answer. */
  async control(alias, controlCode, data = []) {
    const result = await this.call('Control', [alias, controlCode, byteArray(data)]);
    if (typeof result !== 'string' || result === '') {
      throw await this.#failure(`Control 0x${controlCode.toString(16)} failed on reader ${JSON.stringify(alias)}`,
        'CONTROL_FAILED');
    }
    return fromBase64(result);
  }

  /** A reader attribute (SCardGetAttrib), e.g. Attribute.VENDOR_NAME. */
  async getAttribute(alias, attributeId) {
    const result = await this.call('GetAttribute', [alias, attributeId]);
    if (typeof result !== 'string' || result === '') {
      throw await this.#failure(`GetAttribute 0x${attributeId.toString(16)} failed on reader ${JSON.stringify(alias)}`,
        'ATTRIBUTE_FAILED');
    }
    return fromBase64(result);
  }

  /**
   * Waits for a card. The second argument is the time limit in ms (absent or
   * 0: no limit) or an options object {timeoutMs, signal}. Aborting the signal
   * rejects at once with its reason (an AbortError DOMException by default)
   * and ends the wait in the service with CancelWait; a signal aborted before
   * the call sends nothing.
   */
  waitCardInsertion(alias, timeoutOrOptions, options) {
    return this.#wait('WaitCardInsertion', alias, timeoutOrOptions, options);
  }

  waitCardRemoval(alias, timeoutOrOptions, options) {
    return this.#wait('WaitCardRemoval', alias, timeoutOrOptions, options);
  }

  #wait(method, alias, a, b) {
    const opts = a !== null && typeof a === 'object' ? a : { ...b, timeoutMs: a ?? b?.timeoutMs };
    const { timeoutMs, signal } = opts;
    if (signal?.aborted) return Promise.reject(abortReason(signal));
    const { id, promise } = this.#send(method, timeoutMs === undefined ? [alias] : [alias, timeoutMs]);
    if (!signal || id === null) return promise;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        reject(abortReason(signal));
        this.#cancelWait(id);
      };
      signal.addEventListener('abort', onAbort, { once: true });
      const done = () => signal.removeEventListener('abort', onAbort);
      promise.then((v) => { done(); resolve(v); }, (e) => { done(); reject(e); });
    });
  }

  // CancelWait ends whichever wait the service is running when it reads it,
  // so it goes out only once every request sent before the wait has been
  // answered: the service handles one request of a connection at a time, in
  // order, so the wait is then the one running (or about to run). For the
  // moment between an answer and the start of the next request, it is sent
  // again while the wait is still unanswered and no later wait could be hit.
  #cancelWait(id) {
    const entry = this.pending.get(id);
    if (!entry || entry.cancel) return;
    entry.cancel = { sent: false, delay: 100, timer: null };
    this.#cancelIfRunning();
  }

  #cancelIfRunning() {
    const first = this.pending.entries().next();
    if (first.done) return;
    const [id, entry] = first.value;
    if (!entry.cancel || entry.cancel.sent) return;
    entry.cancel.sent = true;
    this.call('CancelWait', []).catch(() => {});
    const again = () => {
      if (this.pending.get(id) !== entry || this.closed) return;
      const later = [...this.pending.values()].some((p) => p !== entry && p.method.startsWith('WaitCard'));
      if (!later) this.call('CancelWait', []).catch(() => {});
      entry.cancel.delay = Math.min(entry.cancel.delay * 2, 2000);
      entry.cancel.timer = setTimeout(again, entry.cancel.delay);
      entry.cancel.timer.unref?.();
    };
    entry.cancel.timer = setTimeout(again, entry.cancel.delay);
    entry.cancel.timer.unref?.();
  }

  /**
   * Turns reader watching on and calls callback({type, reader, atr}) for each
   * CardInserted, CardRemoved, ReaderAdded and ReaderRemoved. Resolves to a
   * function that stops this callback (and watching, when it was the last).
   */
  async watchReaders(callback) {
    this.readerCallbacks.add(callback);
    let on;
    try {
      on = await this.call('WatchReaders', [true]);
    } catch (e) {
      this.readerCallbacks.delete(callback);
      throw e;
    }
    if (on !== true) {
      this.readerCallbacks.delete(callback);
      throw await this.#failure('WatchReaders could not start watching', 'WATCH_FAILED');
    }
    let stopped = false;
    return async () => {
      if (stopped) return;
      stopped = true;
      this.readerCallbacks.delete(callback);
      if (this.readerCallbacks.size === 0 && !this.closed) await this.call('WatchReaders', [false]);
    };
  }

  /**
   * Starts an encoding job. Resolves to {processId, outcome}: outcome resolves
   * with the completion notification and rejects with the error one.
   */
  async encodeFromQueue(templateId, queueItem = null) {
    const processId = await this.call('EncodeFromQueue', [templateId, queueItem]);
    if (typeof processId !== 'string') {
      throw new CorvaneError('EncodeFromQueue started no job', 'NO_JOB');
    }
    const outcome = new Promise((resolve, reject) => {
      const early = this.early.get(processId);
      if (early) {
        this.early.delete(processId);
        this.#settleJob({ resolve, reject }, early);
      } else {
        this.jobs.set(processId, { resolve, reject });
      }
    });
    outcome.catch(() => {}); // a caller that never looks at the outcome gets no unhandled rejection
    return { processId, outcome };
  }

  #settleJob(job, note) {
    if (note.type === 'ProcessCompleted') job.resolve(note);
    else job.reject(new CorvaneError(note.message ?? 'encoding failed', 'JOB_FAILED'));
  }

  #onMessage(data) {
    const text = typeof data === 'string' ? data : new TextDecoder().decode(data);
    this.onFrame?.('in', text);
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.id === 'string' && 'method' in msg) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (p.cancel?.timer) clearTimeout(p.cancel.timer);
      if (msg.error) p.reject(new CorvaneError(msg.error, 'RPC_ERROR'));
      else p.resolve(msg.result);
      this.#cancelIfRunning();
      return;
    }
    if (msg.processId && (msg.type === 'ProcessCompleted' || msg.type === 'Error')) {
      const job = this.jobs.get(msg.processId);
      if (job) {
        this.jobs.delete(msg.processId);
        this.#settleJob(job, msg);
      } else {
        // The error of a job can come before the response that names it.
        this.early.set(msg.processId, msg);
        if (this.early.size > 100) this.early.delete(this.early.keys().next().value);
      }
    }
    if (READER_EVENTS.has(msg.type) && typeof msg.reader === 'string') {
      const event = { type: msg.type, reader: msg.reader, atr: fromBase64(msg.atr) };
      for (const fn of this.readerCallbacks) fn(event);
    }
    for (const fn of this.listeners) fn(msg);
  }

  #onClose(code, reason) {
    this.closed = new CorvaneError(
      `connection closed (code ${code}${reason ? `: ${reason}` : ''})`,
      'CLOSED',
    );
    for (const p of this.pending.values()) {
      if (p.cancel?.timer) clearTimeout(p.cancel.timer);
      p.reject(this.closed);
    }
    for (const j of this.jobs.values()) j.reject(this.closed);
    this.pending.clear();
    this.jobs.clear();
    this.readerCallbacks.clear();
  }
}
