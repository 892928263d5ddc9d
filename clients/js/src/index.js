// Client for the Corvane smart-card service. No runtime dependencies: it uses
// the browser's WebSocket, or one passed in (for Node 20, the `ws` package).

/** A failure the service reported, or a call that could not complete. */
export class CorvaneError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'CorvaneError';
    this.code = code;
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

// The command bytes go as an array of numbers: the service reads a text as
// base64 first, so a hex text such as "00A40400" would be taken for base64.
function apduArray(bytes) {
  if (typeof bytes === 'string') return Array.from(fromHex(bytes));
  const arr = Array.from(bytes);
  for (const b of arr) {
    if (!Number.isInteger(b) || b < 0 || b > 255) {
      throw new CorvaneError(`not a byte: ${b}`, 'BAD_BYTE');
    }
  }
  return arr;
}

/**
 * Opens a connection to the service.
 * @param {string} url e.g. "ws://localhost:5200/ws"
 * @param {object} [options] WebSocket (a constructor), token (sent as
 *   "Authorization: Bearer ..." where the WebSocket allows headers),
 *   onFrame(direction, text) to watch every frame.
 */
export function connect(url, options = {}) {
  const Ctor = options.WebSocket ?? globalThis.WebSocket;
  if (!Ctor) throw new CorvaneError('no WebSocket: pass one in options.WebSocket', 'NO_WEBSOCKET');
  const ws = options.token
    ? new Ctor(url, { headers: { Authorization: `Bearer ${options.token}` } })
    : new Ctor(url);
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

export class Client {
  constructor(ws, options = {}) {
    this.ws = ws;
    this.onFrame = options.onFrame ?? null;
    this.nextId = 1;
    this.pending = new Map(); // id -> {resolve, reject, method}
    this.jobs = new Map(); // processId -> {resolve, reject}
    this.early = new Map(); // processId -> notification that came before its id was known
    this.listeners = new Set();
    this.closed = null;
    ws.addEventListener('message', (ev) => this.#onMessage(ev.data));
    ws.addEventListener('close', (ev) => this.#onClose(ev.code, ev.reason));
  }

  /** Calls notification listeners with every frame that is not a response. */
  addListener(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  close(code = 1000) {
    this.ws.close(code);
  }

  /** Sends one request; resolves to its "result" (undefined when none). */
  call(method, args = []) {
    if (this.closed) return Promise.reject(this.closed);
    const id = String(this.nextId++);
    const text = JSON.stringify({ id, method, args });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.onFrame?.('out', text);
      this.ws.send(text);
    });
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

  /**
   * Sends a command APDU (Uint8Array, array of bytes or hex text) and resolves
   * to the response bytes, status word included. Rejects when the service
   * reports a failure (no reader, no card, a transmit error).
   */
  async sendRawCmd(alias, bytes) {
    const result = await this.call('SendRawCmd', [alias, null, apduArray(bytes)]);
    if (typeof result !== 'string' || result === '') {
      throw new CorvaneError(`SendRawCmd failed on reader ${JSON.stringify(alias)}`, 'EXCHANGE_FAILED');
    }
    return fromBase64(result);
  }

  /** Waits for a card; timeoutMs absent or 0 waits without a limit. */
  waitCardInsertion(alias, timeoutMs) {
    return this.call('WaitCardInsertion', timeoutMs === undefined ? [alias] : [alias, timeoutMs]);
  }

  waitCardRemoval(alias, timeoutMs) {
    return this.call('WaitCardRemoval', timeoutMs === undefined ? [alias] : [alias, timeoutMs]);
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
    if (msg && typeof msg.id === 'string' && 'method' in msg) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new CorvaneError(msg.error, 'RPC_ERROR'));
      else p.resolve(msg.result);
      return;
    }
    if (msg && msg.processId && (msg.type === 'ProcessCompleted' || msg.type === 'Error')) {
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
    for (const fn of this.listeners) fn(msg);
  }

  #onClose(code, reason) {
    this.closed = new CorvaneError(
      `connection closed (code ${code}${reason ? `: ${reason}` : ''})`,
      'CLOSED',
    );
    for (const p of this.pending.values()) p.reject(this.closed);
    for (const j of this.jobs.values()) j.reject(this.closed);
    this.pending.clear();
    this.jobs.clear();
  }
}
