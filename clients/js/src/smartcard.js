// The browser's smart-card API (navigator.smartCard) over the service's SCard
// methods. Each context of a resource manager is a PC/SC context of the
// service on a WebSocket of its own, each connection a handle of one. PC/SC's
// answers come from the service as they are; the page's own rules are kept
// here, before anything is sent: one call at a time per context, a
// transaction that keeps the context's other connections to its reader out,
// no transmit without a protocol, TypeError for bad arguments; and a
// transaction ends with what its callback returns.
import { connect } from './client.js';
import { codeOf } from './codes.js';
import { SmartCardError, closedError, failure, invalidState, statusOf } from './smartcard-error.js';
import {
  ACCESS_MODES, DISPOSITIONS, PROTOCOLS, bufferSource, bytesOut, cardState, describe, dictionary, readerStateIn,
  readerStateOut, sequence, signalOf, word, word32,
} from './smartcard-args.js';

export { RESPONSE_CODES } from './codes.js';
export { SmartCardError };

const SCARD_E_CANCELLED = codeOf('SCARD_E_CANCELLED');
const SCARD_E_INVALID_HANDLE = codeOf('SCARD_E_INVALID_HANDLE');
const SCARD_E_NO_READERS_AVAILABLE = codeOf('SCARD_E_NO_READERS_AVAILABLE');

// One WebSocket to the service, and whether it still is open.
class Session {
  closed = false;

  constructor(client) {
    this.client = client;
    client.addEventListener('close', () => { this.closed = true; }, { once: true });
  }

  // The answer to an SCard call, ok or not. Rejects with InvalidStateError
  // once the socket has closed.
  async request(what, method, args) {
    if (this.closed) throw closedError(what);
    let answer;
    try {
      answer = await this.client.call(method, args);
    } catch (e) {
      if (this.closed || e?.code === 'CLOSED') throw closedError(what);
      throw new DOMException(`${what}: ${e?.message ?? e}`, 'UnknownError');
    }
    if (answer === null || typeof answer !== 'object' || typeof answer.ok !== 'boolean') {
      throw new DOMException(`${what}: the service answered ${method} with ${JSON.stringify(answer)}`, 'UnknownError');
    }
    return answer;
  }

  async call(what, method, args) {
    const answer = await this.request(what, method, args);
    if (!answer.ok) throw failure(what, answer);
    return answer;
  }

  close() {
    this.closed = true;
    this.client.close();
  }
}

// Sends SCardCancel for the context once the signal aborts, and again while
// the call has not answered: a cancel that pcscd gets before the wait has
// begun ends nothing. The context runs nothing else meanwhile, so a repeated
// cancel can reach no other call.
function cancelling(session, contextId, signal, pending) {
  if (!signal) return pending;
  let done = false;
  let timer = null;
  const cancel = (delay) => {
    if (done || session.closed) return;
    session.request('cancel', 'SCardCancel', [contextId]).catch(() => {});
    timer = setTimeout(() => cancel(Math.min(delay * 2, 2000)), delay);
    timer.unref?.();
  };
  const onAbort = () => cancel(100);
  signal.addEventListener('abort', onAbort, { once: true });
  return pending.finally(() => {
    done = true;
    clearTimeout(timer);
    signal.removeEventListener('abort', onAbort);
  });
}

// A context's state: the page's calls on it and on its connections run one
// at a time; the end of a transaction waits for the one running.
class ContextState {
  busy = false;
  #waiting = [];
  holders = new Map(); // reader name -> the connection state whose transaction has begun there

  constructor(session, id) {
    this.session = session;
    this.id = id;
    this.owner = null; // the page's object, kept alive while a call of it runs
  }

  check(what) {
    if (this.session.closed) throw closedError(what);
    if (this.busy) throw invalidState(`${what}: another call of this context is still running`);
  }

  hold(what) {
    this.check(what);
    this.busy = true;
  }

  release() {
    const next = this.#waiting.shift();
    if (next) next();
    else this.busy = false;
  }

  // Holds the context once the call running on it (if any) has returned.
  take() {
    if (!this.busy) {
      this.busy = true;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.#waiting.push(resolve));
  }

  async run(what, fn) {
    this.hold(what);
    try {
      return await fn();
    } finally {
      this.release();
    }
  }
}

// A context the page no longer holds gives its connection, and its place in
// the service, back.
const contexts = new FinalizationRegistry((session) => session.close());

const KEY = Symbol('SmartCard');
const closers = new WeakMap();

function illegal(key) {
  if (key !== KEY) throw new TypeError('Illegal constructor');
}

export class SmartCardResourceManager {
  #settings;
  #sessions = new Set();
  #url = null; // the service found, kept for the next contexts

  constructor(key, settings) {
    illegal(key);
    this.#settings = settings;
    closers.set(this, () => { for (const s of [...this.#sessions]) s.close(); });
  }

  // Each context has a WebSocket of its own: the service makes the calls of
  // a connection's first context on the thread that reads the connection, so
  // each context is as fast as the service's own methods, and contexts wait
  // for one another's transactions as PC/SC programs do.
  async establishContext() {
    const session = await this.#open();
    let answer;
    try {
      answer = await session.call('establishContext', 'SCardEstablishContext', []);
    } catch (e) {
      session.close();
      throw e;
    }
    const state = new ContextState(session, answer.context);
    const context = new SmartCardContext(KEY, state);
    state.owner = context;
    contexts.register(context, session);
    return context;
  }

  async #open() {
    const s = this.#settings;
    const given = typeof s.url === 'function' ? await s.url() : s.url;
    const token = typeof s.token === 'function' ? await s.token() : s.token;
    const url = given || this.#url || undefined;
    let client;
    try {
      client = await connect(url, { WebSocket: s.WebSocket, token, find: s.find });
    } catch (e) {
      // A service found before may have gone: look again next time.
      if (!given) this.#url = null;
      // The browser kept the page from the service, or the user denied its site.
      if (e?.name === 'NotAllowedError') throw new DOMException(`establishContext: ${e.message}`, 'NotAllowedError');
      throw new SmartCardError(`establishContext: ${e?.message ?? e}`, { responseCode: 'no-service' });
    }
    if (!given) this.#url = client.url;
    const session = new Session(client);
    this.#sessions.add(session);
    client.addEventListener('close', () => this.#sessions.delete(session), { once: true });
    return session;
  }
}

export class SmartCardContext {
  #c;

  constructor(key, state) {
    illegal(key);
    this.#c = state;
  }

  async listReaders() {
    const c = this.#c;
    return c.run('listReaders', async () => {
      const answer = await c.session.request('listReaders', 'SCardListReaders', [c.id]);
      if (!answer.ok && statusOf(answer) === SCARD_E_NO_READERS_AVAILABLE) return [];
      if (!answer.ok) throw failure('listReaders', answer);
      return Array.isArray(answer.readers) ? [...answer.readers] : [];
    });
  }

  async getStatusChange(readerStates, options = undefined) {
    const what = 'getStatusChange';
    const states = sequence(readerStates, what, 'readerStates').map(readerStateIn);
    const opts = dictionary(options, what);
    const { timeout } = opts;
    if (timeout !== undefined && !(typeof timeout === 'number' && Number.isFinite(timeout) && timeout >= 0)) {
      throw new TypeError(`${what}: timeout must be a number of milliseconds, 0 or more`);
    }
    const signal = signalOf(opts, what);
    if (signal?.aborted) throw signal.reason;
    const c = this.#c;
    return c.run(what, async () => {
      const answer = await cancelling(c.session, c.id, signal,
        c.session.request(what, 'SCardGetStatusChange', [c.id, states, timeout ?? null]));
      if (!answer.ok && statusOf(answer) === SCARD_E_CANCELLED && signal?.aborted) throw signal.reason;
      if (!answer.ok) throw failure(what, answer);
      return (Array.isArray(answer.readers) ? answer.readers : []).map(readerStateOut);
    });
  }

  async connect(readerName, accessMode, options = undefined) {
    const what = 'connect';
    if (typeof readerName !== 'string') throw new TypeError(`${what}: readerName must be a string, not ${describe(readerName)}`);
    word(accessMode, ACCESS_MODES, what, 'accessMode');
    const opts = dictionary(options, what);
    const protocols = opts.preferredProtocols === undefined ? []
      : sequence(opts.preferredProtocols, what, 'preferredProtocols').map((p) => word(p, PROTOCOLS, what, 'each preferred protocol'));
    const c = this.#c;
    if (c.holders.has(readerName)) {
      throw invalidState(`${what}: this context has a transaction running on ${JSON.stringify(readerName)}`);
    }
    return c.run(what, async () => {
      const answer = await c.session.call(what, 'SCardConnect', [c.id, readerName, accessMode, protocols]);
      const protocol = PROTOCOLS.has(answer.protocol) ? answer.protocol : null;
      const connection = new SmartCardConnection(KEY, new ConnectionState(this, c, answer.handle, readerName, protocol));
      return protocol ? { connection, activeProtocol: protocol } : { connection };
    });
  }
}

class ConnectionState {
  gone = false; // disconnected
  transaction = null; // {active} from startTransaction until it has ended

  constructor(owner, context, handle, reader, protocol) {
    this.owner = owner; // the page's context: it stays while its connections do
    this.context = context;
    this.handle = handle;
    this.reader = reader;
    this.protocol = protocol; // the one negotiated when it connected, or null
  }

  // What a call of the connection needs before anything is sent: its context
  // free, no transaction of another connection of the context on its reader
  // (of any connection, for startTransaction), and the connection still there.
  check(what, { anyHolder = false } = {}) {
    this.context.check(what);
    const holder = this.context.holders.get(this.reader);
    if (holder === this && anyHolder) throw invalidState(`${what}: this connection has a transaction running`);
    if (holder && holder !== this) {
      throw invalidState(`${what}: another connection of this context has a transaction running on ${JSON.stringify(this.reader)}`);
    }
    if (this.gone) throw invalidState(`${what}: the connection was disconnected`);
  }

  // The transaction is over (ended, or its handle disconnected, which ends
  // it in PC/SC too).
  ended() {
    if (this.transaction) this.transaction.active = false;
    if (this.context.holders.get(this.reader) === this) this.context.holders.delete(this.reader);
  }
}

export class SmartCardConnection {
  #c;

  constructor(key, state) {
    illegal(key);
    this.#c = state;
  }

  // One call of the handle, on its context's turn.
  #run(what, method, args) {
    const c = this.#c;
    c.check(what);
    return c.context.run(what, () => c.context.session.call(what, method, [c.context.id, c.handle, ...args]));
  }

  async disconnect(disposition = undefined) {
    const what = 'disconnect';
    const d = disposition === undefined ? 'leave' : word(disposition, DISPOSITIONS, what, 'disposition');
    const c = this.#c;
    c.check(what);
    return c.context.run(what, async () => {
      const answer = await c.context.session.request(what, 'SCardDisconnect', [c.context.id, c.handle, d]);
      // PC/SC keeps a handle whose disconnect failed, unless it names none.
      if (answer.ok || statusOf(answer) === SCARD_E_INVALID_HANDLE) {
        c.gone = true;
        c.ended();
      }
      if (!answer.ok) throw failure(what, answer);
    });
  }

  async transmit(sendBuffer, options = undefined) {
    const what = 'transmit';
    const bytes = bufferSource(sendBuffer, what, 'sendBuffer');
    // PC/SC's invalid parameter, said before anything is sent.
    if (bytes.length === 0) throw new TypeError(`${what}: sendBuffer holds no bytes`);
    const opts = dictionary(options, what);
    const protocol = opts.protocol === undefined ? null : word(opts.protocol, PROTOCOLS, what, 'protocol');
    const c = this.#c;
    c.check(what);
    if (protocol === null && c.protocol === null) {
      throw invalidState(`${what}: the connection has no active protocol (none was negotiated when it connected): ` +
        'name one with the protocol option');
    }
    const answer = await this.#run(what, 'SCardTransmit', [bytes, protocol]);
    return bytesOut(answer.data);
  }

  async status() {
    const answer = await this.#run('status', 'SCardStatus', []);
    const out = { readerName: answer.reader, state: cardState(answer.state, answer.protocol) };
    if (answer.atr) out.answerToReset = bytesOut(answer.atr);
    return out;
  }

  async control(controlCode, data) {
    const what = 'control';
    const code = word32(controlCode, what, 'controlCode');
    const bytes = bufferSource(data, what, 'data');
    const answer = await this.#run(what, 'SCardControl', [code, bytes]);
    return bytesOut(answer.data);
  }

  async getAttribute(tag) {
    const answer = await this.#run('getAttribute', 'SCardGetAttrib', [word32(tag, 'getAttribute', 'tag')]);
    return bytesOut(answer.data);
  }

  async setAttribute(tag, value) {
    const what = 'setAttribute';
    const id = word32(tag, what, 'tag');
    const bytes = bufferSource(value, what, 'value');
    await this.#run(what, 'SCardSetAttrib', [id, bytes]);
  }

  async startTransaction(transaction, options = undefined) {
    const what = 'startTransaction';
    if (typeof transaction !== 'function') throw new TypeError(`${what}: the transaction must be a function`);
    const signal = signalOf(dictionary(options, what), what);
    if (signal?.aborted) throw signal.reason;
    const c = this.#c;
    const ctx = c.context;
    c.check(what, { anyHolder: true });
    if (c.transaction) throw invalidState(`${what}: this connection has a transaction running`);
    ctx.hold(what);
    const t = { active: false };
    c.transaction = t;
    let begun;
    try {
      begun = await cancelling(ctx.session, ctx.id, signal,
        ctx.session.request(what, 'SCardBeginTransaction', [ctx.id, c.handle]));
    } catch (e) {
      c.transaction = null;
      ctx.release();
      throw e;
    }
    if (!begun.ok) {
      c.transaction = null;
      ctx.release();
      if (statusOf(begun) === SCARD_E_CANCELLED && signal?.aborted) throw signal.reason;
      throw failure(what, begun);
    }
    // Begun, even after an abort: PC/SC answered no cancel (pcsc-lite's
    // SCardCancel does not end a transaction's wait), so the callback runs.
    t.active = true;
    ctx.holders.set(c.reader, c);
    ctx.release();

    let settled;
    try {
      settled = { fulfilled: true, value: await transaction() };
    } catch (e) {
      settled = { fulfilled: false, reason: e };
    }
    // A call of this context still running: the end waits for it.
    const running = ctx.busy;
    let disposition = 'reset';
    let badDisposition = null;
    if (settled.fulfilled && settled.value !== undefined && settled.value !== null) {
      if (DISPOSITIONS.has(settled.value)) disposition = settled.value;
      else badDisposition = new TypeError(`${what}: the transaction resolved to ${typeof settled.value === 'string'
        ? JSON.stringify(settled.value) : describe(settled.value)}, ` +
        'not a disposition ("leave", "reset", "unpower" or "eject"); it ended with "reset"');
    }
    await ctx.take();
    const wasActive = t.active;
    let end = null;
    try {
      if (wasActive) end = await this.#end(t, disposition);
      else {
        c.transaction = null;
        ctx.release();
      }
    } catch (e) {
      end = e;
    }
    if (running) {
      throw invalidState(`${what}: the transaction settled while a call of its context was still running; ` +
        `it ended with "${disposition}" after that call`);
    }
    if (!settled.fulfilled) throw settled.reason;
    if (badDisposition) throw badDisposition;
    if (!wasActive) throw invalidState(`${what}: the connection was disconnected during its transaction`);
    if (end) throw end;
  }

  // Ends the transaction on the context held; frees it. Resolves to the error
  // of a failed end, or null.
  async #end(t, disposition) {
    const c = this.#c;
    const ctx = c.context;
    try {
      const answer = await ctx.session.request('startTransaction', 'SCardEndTransaction', [ctx.id, c.handle, disposition]);
      return answer.ok ? null : failure('startTransaction', answer);
    } finally {
      c.ended();
      if (c.transaction === t) c.transaction = null;
      ctx.release();
    }
  }
}

/**
 * A resource manager on the service: the object navigator.smartCard is.
 * url: the service's WebSocket address, or a function that gives it (asked
 * at each opening); without one, findService() looks on ports 5200 to 5299.
 * WebSocket: a constructor to use instead of the default one. token: sent as
 * "Authorization: Bearer <token>" where the WebSocket allows headers (Node).
 * find: findService's options.
 */
export function createSmartCard({ url, WebSocket, token, find } = {}) {
  return new SmartCardResourceManager(KEY, { url, WebSocket, token, find });
}

/**
 * Closes a resource manager's WebSockets, one a context (a Node program ends
 * with them): its contexts and connections reject every call with
 * InvalidStateError from then on; the next establishContext opens a new one.
 */
export function closeSmartCard(manager) {
  const close = closers.get(manager);
  if (!close) throw new TypeError('closeSmartCard: not a resource manager of this client');
  close();
}
