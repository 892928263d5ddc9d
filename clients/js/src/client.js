// The alias client: one connection to the service, its methods, the jobs and
// reader notifications that come on it, and its reconnection.
import { CorvaneError } from './errors.js';
import { byteArray, fromBase64 } from './bytes.js';
import { abortReason } from './probe.js';
import { locate, openSocket } from './transport.js';

/** PC/SC attribute ids the service passes through to GetAttribute. */
export const Attribute = Object.freeze({
  VENDOR_NAME: 0x10100,
  VENDOR_IFD_TYPE: 0x10101,
  VENDOR_IFD_VERSION: 0x10102,
  VENDOR_IFD_SERIAL_NO: 0x10103,
  ATR_STRING: 0x90303,
});

const READER_EVENTS = new Set(['CardInserted', 'CardRemoved', 'ReaderAdded', 'ReaderRemoved']);

const RECONNECT_DEFAULTS = { initialDelayMs: 250, maxDelayMs: 5000, maxAttempts: Infinity };

function reconnectPolicy(option) {
  if (!option) return null;
  const p = { ...RECONNECT_DEFAULTS, ...(option === true ? {} : option) };
  if (!(p.initialDelayMs >= 0) || !(p.maxDelayMs >= p.initialDelayMs) || !(p.maxAttempts >= 1)) {
    throw new RangeError('reconnect: initialDelayMs >= 0, maxDelayMs >= initialDelayMs and maxAttempts >= 1');
  }
  return p;
}

/**
 * Opens a connection to the service.
 * @param {string} [url] e.g. "ws://localhost:5200/ws"; without one, the
 *   service that findService() finds on 127.0.0.1 from port 5200 to 5299.
 * @param {object} [options] WebSocket (a constructor), token (sent as
 *   "Authorization: Bearer ..." where the WebSocket allows headers), origin
 *   and headers (Node), onFrame(direction, text) to watch every frame,
 *   reconnect (true or {initialDelayMs, maxDelayMs, maxAttempts}), find
 *   (findService's options, without a url).
 */
export async function connect(url, options = {}) {
  if (url !== null && typeof url === 'object') {
    options = url;
    url = undefined;
  }
  const policy = reconnectPolicy(options.reconnect);
  const discover = !url;
  let ws;
  if (discover) ({ url, ws } = await locate(options.find, options));
  ws ??= await openSocket(url, options);
  return new Client(ws, { ...options, url, discover, reconnect: policy });
}

const readerInfo = (r) => ({ name: r.name, cardPresent: !!r.cardPresent, atr: fromBase64(r.atr) });

/** An event of a Client: close, reconnecting, reconnect, reconnectfailed. */
export class ClientEvent extends Event {
  constructor(type, fields) {
    super(type);
    Object.assign(this, fields);
  }
}

export class Client extends EventTarget {
  #ws;
  #options;
  #policy;
  #stopped = false; // close() was called: no reconnection
  #retry = null; // the timer of the next reconnection attempt
  #attached = new Map(); // alias -> {reader, cardOpen}, as the service holds them

  constructor(ws, options = {}) {
    super();
    this.#options = options;
    this.#policy = options.reconnect ?? null;
    this.url = options.url ?? ws.url;
    this.onFrame = options.onFrame ?? null;
    this.nextId = 1;
    this.pending = new Map(); // id -> {resolve, reject, method, cancel}, in the order sent
    this.jobs = new Map(); // processId -> {resolve, reject}
    this.early = new Map(); // processId -> notification that came before its id was known
    this.listeners = new Set();
    this.readerCallbacks = new Set();
    this.closed = null;
    this.#use(ws);
  }

  #use(ws) {
    this.#ws = ws;
    this.closed = null;
    ws.addEventListener('message', (ev) => {
      if (ws === this.#ws) this.#onMessage(ev.data);
    });
    ws.addEventListener('close', (ev) => {
      if (ws === this.#ws) this.#onClose(ev.code, ev.reason);
    });
    // The close that follows an error says all there is; without a listener
    // the ws package would throw the error.
    ws.addEventListener('error', () => {});
  }

  /** The WebSocket in use: a new one after each reconnection. */
  get ws() {
    return this.#ws;
  }

  /** Calls notification listeners with every frame that is not a response. */
  addListener(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** Adds an event listener; returns a function that removes it. */
  on(type, fn) {
    this.addEventListener(type, fn);
    return () => this.removeEventListener(type, fn);
  }

  /** True while the connection is open (not while it is down and reconnecting). */
  get open() {
    return !this.closed;
  }

  /** Closes the connection for good: no reconnection follows. */
  close(code = 1000) {
    this.#stopped = true;
    clearTimeout(this.#retry);
    this.#retry = null;
    // Down between attempts: what is kept to come back with goes now.
    if (this.closed) {
      this.closed = new CorvaneError(`connection closed (code ${code})`, 'CLOSED');
      this.readerCallbacks.clear();
      this.#attached.clear();
    }
    this.#ws.close(code);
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
      this.#ws.send(text);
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

  // What the service holds for this connection, kept to be attached again
  // after a reconnection.
  #attachedAs(alias, reader) {
    this.#attached.set(alias, { reader, cardOpen: false });
  }

  #cardOpen(alias, open) {
    const a = this.#attached.get(alias);
    if (a) a.cardOpen = open;
  }

  async connectToReader(alias) {
    const ok = await this.call('ConnectToReader', [alias]);
    // Attached again by name after a reconnection, so that it is the same
    // reader even when the list has changed.
    if (ok === true && this.#policy) this.#attachedAs(alias, await this.call('GetDeviceName', [alias]));
    return ok;
  }

  async disconnectFromReader(alias) {
    this.#attached.delete(alias);
    await this.call('DisconnectFromReader', [alias]);
  }

  getDeviceName(alias) { return this.call('GetDeviceName', [alias]); }
  getDeviceType(alias) { return this.call('GetDeviceType', [alias]); }
  async setCardType(alias, cardType) { await this.call('SetCardType', [alias, cardType]); }
  getCardType(alias) { return this.call('GetCardType', [alias]); }
  createCardContext(alias) { return this.call('CreateCardContext', [alias]); }
  async destroyCardContext(alias, context = '') { await this.call('DestroyCardContext', [alias, context]); }

  async connectToCard(alias) {
    const ok = await this.call('ConnectToCard', [alias]);
    if (ok === true) this.#cardOpen(alias, true);
    return ok;
  }

  isConnectedToCard(alias) { return this.call('IsConnectedToCard', [alias]); }

  async disconnectFromCard(alias) {
    this.#cardOpen(alias, false);
    await this.call('DisconnectFromCard', [alias]);
  }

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
  async attachReader(alias, readerName) {
    const ok = await this.call('AttachReader', [alias, readerName]);
    if (ok === true) this.#attachedAs(alias, readerName);
    return ok;
  }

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

  /** Card scripts only (-mock-cards): puts the script's card of that name into a reader. */
  insertCard(readerName, cardName) { return this.call('InsertCard', [readerName, cardName]); }

  /** Card scripts and mock mode: the reader and its card as the script starts them (a test's known card). */
  restoreCard(readerName) { return this.call('RestoreCard', [readerName]); }

  /**
   * Sends a command APDU (a Uint8Array or an array of byte values; a text is
   * refused: write hex("...") or base64("...")) and resolves to the response
   * bytes, status word included. Rejects when the service reports a failure
   * (no reader, no card, a transmit error), with the reason.
   */
  async sendRawCmd(alias, bytes) {
    const result = await this.call('SendRawCmd', [alias, null, byteArray(bytes, 'sendRawCmd')]);
    if (typeof result !== 'string' || result === '') {
      throw await this.#failure(`SendRawCmd failed on reader ${JSON.stringify(alias)}`, 'EXCHANGE_FAILED');
    }
    return fromBase64(result);
  }

  /** A reader control call (SCardControl) with data as bytes; resolves to the reader's answer. */
  async control(alias, controlCode, data = []) {
    const result = await this.call('Control', [alias, controlCode, byteArray(data, 'control', { optional: true })]);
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
   * With reconnect, watching is turned on again on each new connection.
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

  #emit(type, fields) {
    this.dispatchEvent(new ClientEvent(type, fields));
  }

  #onClose(code, reason) {
    const again = !!this.#policy && !this.#stopped;
    this.closed = new CorvaneError(
      `connection closed (code ${code}${reason ? `: ${reason}` : ''})${again ? '; reconnecting' : ''}`,
      'CLOSED',
    );
    for (const p of this.pending.values()) {
      if (p.cancel?.timer) clearTimeout(p.cancel.timer);
      p.reject(this.closed);
    }
    for (const j of this.jobs.values()) j.reject(this.closed);
    this.pending.clear();
    this.jobs.clear();
    this.early.clear();
    if (!again) {
      this.readerCallbacks.clear();
      this.#attached.clear();
    }
    this.#emit('close', { code, reason: reason ?? '', reconnecting: again });
    if (again) this.#scheduleReconnect(1, this.closed);
  }

  // Attempt n waits initialDelayMs * 2^(n-1), at most maxDelayMs.
  #scheduleReconnect(attempt, error) {
    const p = this.#policy;
    if (this.#stopped) return;
    if (attempt > p.maxAttempts) {
      this.#stopped = true;
      this.readerCallbacks.clear();
      this.#attached.clear();
      this.#emit('reconnectfailed', { attempts: attempt - 1, error });
      return;
    }
    const delayMs = Math.min(p.initialDelayMs * 2 ** (attempt - 1), p.maxDelayMs);
    this.#emit('reconnecting', { attempt, delayMs, error });
    this.#retry = setTimeout(() => {
      this.#retry = null;
      if (!this.#stopped) this.#reconnect(attempt);
    }, delayMs);
  }

  async #reconnect(attempt) {
    let ws;
    try {
      let url = this.url;
      if (this.#options.discover) ({ url, ws } = await locate(this.#options.find, this.#options));
      ws ??= await openSocket(url, this.#options);
      this.url = url;
    } catch (e) {
      this.#scheduleReconnect(attempt + 1, e);
      return;
    }
    if (this.#stopped) {
      ws.close(1000);
      return;
    }
    this.#use(ws);
    // What the old connection held, asked for again at once: these requests
    // go out before any the program sends from now on.
    const aliases = [...this.#attached];
    const attaching = aliases.map(([alias, a]) => this.call('AttachReader', [alias, a.reader]).then(
      (ok) => ok === true, () => false));
    const watching = this.readerCallbacks.size
      ? this.call('WatchReaders', [true]).then((on) => on === true, () => false) : Promise.resolve(false);
    const done = await Promise.all(attaching);
    const watched = await watching;
    if (ws !== this.#ws || this.closed) return; // closed again meanwhile: its own attempts follow
    const attached = aliases.map(([alias, a], i) => ({ alias, reader: a.reader, ok: done[i], cardWasOpen: a.cardOpen }));
    for (const a of attached) {
      if (a.ok) this.#attachedAs(a.alias, a.reader);
      else this.#attached.delete(a.alias);
    }
    this.#emit('reconnect', { attempt, url: this.url, attached, watching: watched });
  }
}
