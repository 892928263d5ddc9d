// Client for the Corvane smart-card service. No runtime dependencies: it uses
// the WebSocket of the browser or of Node (22 and later), else the `ws`
// package when the program's project has it (Node 18 to 21), or one passed in.

// The browser's smart-card API (navigator.smartCard) on top of the service.
export {
  createSmartCard, closeSmartCard, SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection,
  RESPONSE_CODES,
} from './smartcard.js';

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

function needText(text, what) {
  if (typeof text !== 'string') throw new TypeError(`${what}() reads a text, not ${kindOf(text)}`);
}

/** Bytes from a hex text, two digits a byte; blanks and colons may stand anywhere between digits. */
export function hex(text) {
  needText(text, 'hex');
  const clean = text.replace(/[\s:]/g, '');
  if (clean.length % 2 !== 0 || /[^0-9a-fA-F]/.test(clean)) {
    throw new CorvaneError(`not a hex byte string: ${JSON.stringify(text)}`, 'BAD_HEX');
  }
  const out = new Uint8Array(clean.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(clean.substr(i * 2, 2), 16);
  return out;
}

/** The same as hex(): its older name. */
export const fromHex = hex;

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** Bytes from standard base64 with its "=" padding; line breaks are skipped. */
export function base64(text) {
  needText(text, 'base64');
  const clean = text.replace(/\r?\n/g, '');
  if (!BASE64.test(clean)) throw new CorvaneError(`not base64: ${JSON.stringify(text)}`, 'BAD_BASE64');
  return fromBase64(clean);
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
  // A length byte of 00 stands for 256: for 61 XX, 256 bytes or more.
  if (sw1 === 0x61) return `Response bytes still available (${sw2 || '256 or more'})`;
  if (sw1 === 0x6c) return `Wrong length, exact length is ${sw2 || 256}`;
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

function kindOf(v) {
  if (v === null || v === undefined) return String(v);
  if (Array.isArray(v)) return 'an array';
  if (typeof v === 'object') {
    const name = v.constructor?.name;
    return !name || name === 'Object' ? 'an object' : `a ${name}`;
  }
  return /^[aeiou]/.test(typeof v) ? `an ${typeof v}` : `a ${typeof v}`;
}

// Bytes travel as an array of numbers. A text is refused rather than read:
// the service reads one as base64 first and as hex only when it is not base64
// (so "00A40400" would reach the card as D3 40 38 D3 8D 34), and a client that
// read it otherwise would send other bytes than a program speaking the
// protocol itself. The text is not quoted: it may carry a PIN.
function byteArray(bytes, what, { optional = false } = {}) {
  if (optional && (bytes === undefined || bytes === null)) return [];
  if (typeof bytes === 'string') {
    throw new TypeError(`${what} takes bytes (a Uint8Array or an array of numbers), not a text: ` +
      'say how the text is written with hex("00A4 0400") or base64("AKQEAA==")');
  }
  let arr;
  if (bytes instanceof Uint8Array || bytes instanceof Uint8ClampedArray) arr = Array.from(bytes);
  else if (bytes instanceof ArrayBuffer) arr = Array.from(new Uint8Array(bytes));
  else if (Array.isArray(bytes)) arr = bytes;
  else throw new TypeError(`${what} takes bytes (a Uint8Array or an array of numbers), not ${kindOf(bytes)}`);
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

const inNode = typeof process === 'object' && typeof process.versions?.node === 'string' &&
  typeof window === 'undefined';

// Module names kept in variables, so that bundlers for the browser leave them
// alone: a page has its own WebSocket and never reaches these imports.
const WS_PACKAGE = 'ws';
const NODE_MODULE = 'node:module';
const NODE_HTTP = 'node:http';
const NODE_HTTPS = 'node:https';

// The ws package: first as this module resolves it (a copy installed in the
// project's node_modules), then as the program's project does, for a client
// installed as a link to a folder that has no node_modules of its own.
async function wsPackage() {
  try {
    const mod = await import(WS_PACKAGE);
    return mod.WebSocket ?? mod.default;
  } catch {}
  if (!inNode) return null;
  try {
    const { createRequire } = await import(NODE_MODULE);
    for (const base of [`${process.cwd()}/`, process.argv[1]]) {
      if (!base) continue;
      try {
        return createRequire(base)(WS_PACKAGE);
      } catch {}
    }
  } catch {}
  return null;
}

async function webSocketClass(options) {
  if (options.WebSocket) return options.WebSocket;
  if (globalThis.WebSocket) return globalThis.WebSocket;
  const ws = await wsPackage();
  if (ws) return ws;
  throw new CorvaneError(
    'no WebSocket here: Node before 22 needs the "ws" package in your project (npm install ws), ' +
      'or pass options.WebSocket',
    'NO_WEBSOCKET',
  );
}

/** The HTTP base of a service from its WebSocket address: ws://h:p/ws -> http://h:p */
export function httpBase(url) {
  const u = new URL(url);
  u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
  return `${u.protocol}//${u.host}`;
}

/**
 * The service's /info. Pages on another origin than the service cannot read
 * it (it sends no CORS headers): that rejects with a TypeError.
 */
export async function serviceInfo(url, { signal } = {}) {
  const res = await fetch(`${httpBase(url)}/info`, { signal });
  if (!res.ok) throw new CorvaneError(`/info answered ${res.status}`, 'INFO_FAILED');
  return res.json();
}

function anySignal(signals) {
  const ac = new AbortController();
  for (const s of signals) {
    if (s.aborted) ac.abort(s.reason);
    else s.addEventListener('abort', () => ac.abort(s.reason), { once: true });
  }
  return ac.signal;
}

// A page or a worker of a browser: it sees what its browser lets it see of
// another origin (no status of a refused upgrade, no body without CORS).
const inPage = !inNode;

// The page's own origin ("null" for a file, a data: address or a sandboxed frame).
const pageOrigin = () => globalThis.location?.origin ?? 'null';

const loopbackName = (host) => /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(host);

// A page of this device: its browser lets it reach loopback addresses without
// asking, and the service admits it always.
const loopbackPage = () => /^https?:$/.test(globalThis.location?.protocol ?? '') &&
  loopbackName(globalThis.location.hostname);

// A page the service asks the user about: https, on a host other than this device's.
const askablePage = () => globalThis.location?.protocol === 'https:' && !loopbackPage();

const NOTHING = Object.freeze({ kind: 'nothing' });
const SERVICE = Object.freeze({ kind: 'service' });
const OTHER = Object.freeze({ kind: 'other' });
const DENIED_HEADER = 'Corvane-Origin-Denied';

const timedSignal = (timeoutMs, signal) => {
  const timer = timeoutMs ? AbortSignal.timeout(timeoutMs) : null;
  if (timer && signal) return anySignal([signal, timer]);
  return timer ?? signal ?? undefined;
};

// What answers at base (http://host:port), as far as this program may see
// without a WebSocket: NOTHING (nothing accepts connections there; in a page,
// or its browser kept the page from it), SERVICE (the service's /health, which
// a page reads only when the service admits its origin), {kind: 'denied',
// seconds} (the service, telling a page that the user denied its site, and
// the seconds before it is asked again), or OTHER (something that is not
// readable as the service: another program, or one that does not admit this
// page's origin, or has not yet). timeoutMs null: no time limit.
async function probe(base, timeoutMs, signal, headers = undefined) {
  const limited = timedSignal(timeoutMs, signal);
  if (inPage) {
    // Without CORS, a page sees only whether anything answered: one line in
    // its console when nothing did.
    try {
      await fetch(`${base}/health`, { mode: 'no-cors', cache: 'no-store', signal: limited });
    } catch (e) {
      if (signal?.aborted) throw abortReason(signal);
      return e?.name === 'TimeoutError' || e?.name === 'AbortError' ? OTHER : NOTHING;
    }
  }
  try {
    const res = await fetch(`${base}/health`, { cache: 'no-store', signal: limited, headers });
    const denied = res.headers.get(DENIED_HEADER);
    if (denied !== null && /^\d+$/.test(denied)) return { kind: 'denied', seconds: Number(denied) };
    if (!res.ok) return OTHER;
    const body = await res.json();
    return body?.status === 'ok' ? SERVICE : OTHER;
  } catch (e) {
    if (signal?.aborted) throw abortReason(signal);
    // Node: a refused connection (a page that got this far had an answer).
    return !inPage && (e?.cause?.code === 'ECONNREFUSED' || e?.code === 'ECONNREFUSED') ? NOTHING : OTHER;
  }
}

function notAllowed(message) {
  const e = new CorvaneError(message, 'NOT_ALLOWED');
  e.name = 'NotAllowedError';
  return e;
}

const LNA = 'loopback-network';

async function loopbackPermission() {
  try {
    return (await navigator.permissions.query({ name: LNA })).state;
  } catch {
    return null; // a browser that has no such permission
  }
}

// Whether the browser may hold a page's first request to this device while it
// asks the user (a web site's page, the permission not granted yet).
const browserMayAsk = async () => gatedPage() && (await loopbackPermission()) === 'prompt';

// A page whose browser asks the user before it reaches this device: a secure
// page of another host (an insecure one cannot be allowed at all; a page of
// this device is never asked about, whatever the permission says).
const gatedPage = () => inPage && globalThis.isSecureContext === true && !loopbackPage();

// The browser's own part when nothing answered: a page of a web site reaches
// the programs of this device (loopback addresses) only once the user allowed
// it, when the browser asked, and a frame only when the page that embeds it
// lets it (Local Network Access). A NotAllowedError that says which and how
// to allow it, or null when the browser did not stand in the way.
async function browserBlock(url) {
  if (!gatedPage()) return null;
  const head = `the browser kept this page from ${url}`;
  const policy = globalThis.document?.permissionsPolicy ?? globalThis.document?.featurePolicy;
  try {
    if (policy?.features?.().includes(LNA) && !policy.allowsFeature(LNA)) {
      return notAllowed(`${head}: a frame reaches the programs of this device only when the page that embeds ` +
        `it allows it, with allow="${LNA}" on its iframe element`);
    }
  } catch {}
  const state = await loopbackPermission();
  if (state === null || state === 'granted') return null;
  const grant = 'allow it in the site\'s settings (the icon left of the address) and try again';
  if (state === 'denied') {
    return notAllowed(`${head}: this site may not reach the programs of this device (the browser's permission ` +
      `"apps and services on this device", ${LNA}, is set to block it); ${grant}`);
  }
  return notAllowed(`${head}: a web site's page reaches the programs of this device only once the user allows it ` +
    `when the browser asks (its permission "apps and services on this device", ${LNA}), and it was not allowed; ` +
    `answer Allow when the browser asks, or ${grant}`);
}

const inTime = (seconds) => (seconds >= 60 ? `${Math.ceil(seconds / 60)} minute${seconds > 60 ? 's' : ''}`
  : `${seconds} second${seconds === 1 ? '' : 's'}`);

// The user answered Deny to the service's question about this site.
function deniedByUser(url, origin, seconds) {
  return notAllowed(`${url} refused this page: the user denied ${origin} the smart-card readers of this device ` +
    `when Corvane asked; Corvane asks again when a page of the site connects after ${inTime(seconds)}, and ` +
    `\`corvane origins allow ${origin}\` on this device allows it at once`);
}

export const DEFAULT_PORTS = Object.freeze({ from: 5200, to: 5299 });

/**
 * The address of the service on host, tried on the ports from 5200 to 5299
 * (the ones the service picks from without -port) in turn, from the first:
 * one that answers /health as the service does, or, in a page the service
 * has not admitted yet, one whose WebSocket opens (it asks the user first).
 * A service that picks its own port takes the first free one, so the search
 * ends at the first port where nothing accepts connections. Rejects with
 * NOT_FOUND when none is the service.
 */
export async function findService(options = {}) {
  const { url, ws } = await locate(options, {});
  ws?.close(1000);
  return url;
}

// findService's search, as {url, ws}: ws the WebSocket a page opened to ask,
// kept as the connection (options: connect's).
async function locate({ host = '127.0.0.1', from = DEFAULT_PORTS.from, to = DEFAULT_PORTS.to, timeoutMs = 500,
  signal } = {}, options = {}) {
  const name = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  let refused = null; // why the first port that answered a page refused its WebSocket
  for (let port = from; port <= to; port++) {
    const url = `ws://${name}:${port}/ws`;
    const first = port === from;
    // While its browser asks the user, a page's first request waits for the answer.
    const seen = await probe(`http://${name}:${port}`, first && (await browserMayAsk()) ? null : timeoutMs, signal);
    if (seen.kind === 'service') return { url };
    if (seen.kind === 'denied') throw deniedByUser(url, pageOrigin(), seen.seconds);
    if (seen.kind === 'nothing') {
      const blocked = first ? await browserBlock(url) : null;
      if (blocked) throw blocked;
      if (refused) throw refused;
      const others = first ? '' : `ports ${from}${port - 1 > from ? ` to ${port - 1}` : ''} answer as other ` +
        'programs, and ';
      throw new CorvaneError(`no Corvane service answers on ${name}: ${others}nothing accepts connections on port ` +
        `${port}, where a service that picks its own port would be`, 'NOT_FOUND');
    }
    // Node reads the service's /health, and so does a page of this device.
    if (!inPage || loopbackPage()) continue;
    // The service (if it is one) has not admitted this page's site: the
    // WebSocket asks the user, and is the connection once allowed.
    try {
      return { url, ws: await openSocket(url, options) };
    } catch (e) {
      if (e?.name === 'NotAllowedError') throw e;
      refused ??= e;
    }
  }
  if (refused) throw refused;
  throw new CorvaneError(`no Corvane service answers on ${name}, ports ${from} to ${to}`, 'NOT_FOUND');
}

const REASONS = { 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 421: 'Misdirected Request',
  429: 'Too Many Requests' };

// What a page whose origin is "null" is told: nothing admits it.
const NULL_ORIGIN = 'a page whose origin is null (opened from a file, a data: address or a sandboxed frame) is ' +
  'never admitted: serve it over https, or from a loopback address such as http://127.0.0.1:8000';

// Why an upgrade was refused, in words, from the HTTP status it got (0:
// nothing accepts connections there).
function refusal(url, status, { origin, token, headers }) {
  const u = new URL(url);
  const host = headers?.Host ?? headers?.host ?? u.host;
  if (status === 0) return `Corvane is not running on ${url}: nothing accepts connections on ${u.host}`;
  const head = `${url} refused the connection (${status}${REASONS[status] ? ` ${REASONS[status]}` : ''})`;
  switch (status) {
    case 401:
      return `${head}: the service was started with -token, and ${token
        ? 'the token given is not that one' : 'no token was given (options.token)'}`;
    case 403:
      if (origin === 'null') return `${head}: ${NULL_ORIGIN}`;
      return `${head}: the service does not admit the origin ${origin ?? '(none)'}; ` +
        `start it with -allowed-origins ${origin ?? '<origin>'} to admit it`;
    case 421:
      return `${head}: the service does not answer for the host ${host}; ` +
        'address it as localhost, 127.0.0.1 or [::1]';
    case 429:
      return `${head}: ${origin ? `the origin ${origin} holds` : 'clients without an origin hold'} as many ` +
        'sessions as one origin may; close one first';
    default:
      return `${head}: is this the service's address? Its WebSocket is at /ws`;
  }
}

function connectFailed(message, status) {
  const e = new CorvaneError(message, 'CONNECT_FAILED');
  e.status = status;
  return e;
}

// Node: the status of an upgrade with the same headers, for a WebSocket that
// does not tell it (Node's own). A second attempt that succeeds is closed at
// once. Resolves to the status, 0 when nothing listens, null when unknown.
async function probeUpgrade(url, headers) {
  const u = new URL(url);
  const secure = u.protocol === 'wss:';
  const http = await import(secure ? NODE_HTTPS : NODE_HTTP);
  // Any 16 bytes will do: nothing is kept of this upgrade.
  const key = btoa(String.fromCharCode(...Array.from({ length: 16 }, () => Math.floor(Math.random() * 256))));
  return new Promise((resolve) => {
    const req = http.request({
      host: u.hostname.replace(/^\[|\]$/g, ''),
      port: u.port || (secure ? 443 : 80),
      path: `${u.pathname}${u.search}`,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': key, ...headers },
      timeout: 3000,
    });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(101); });
    req.on('timeout', () => { req.destroy(); resolve(null); });
    req.on('error', (e) => resolve(e.code === 'ECONNREFUSED' ? 0 : null));
    req.end();
  });
}

// A page is not told the status of a refused upgrade. What /health tells
// instead: readable (the service admits this origin: the refusal was for a
// token or too many sessions), readable with the user's denial, answered but
// unreadable (the service runs and does not admit this origin, or it is
// another program), or not answered at all (not running, or the browser
// kept the page from it).
async function pageRefusal(url) {
  const origin = pageOrigin();
  const seen = await probe(httpBase(url), 3000);
  if (seen.kind === 'denied') return deniedByUser(url, origin, seen.seconds);
  if (seen.kind === 'service') {
    return connectFailed(`${url} refused the connection, though the service admits this page's origin ` +
      `${origin}: it was started with -token, which a page cannot send, or this origin holds as many ` +
      'sessions as one origin may', undefined);
  }
  if (seen.kind === 'nothing') return (await browserBlock(url)) ?? connectFailed(refusal(url, 0, {}), 0);
  const u = new URL(url);
  const named = loopbackName(u.hostname) ? ''
    : `, or it does not answer for the host ${u.hostname} (address it as localhost or 127.0.0.1)`;
  let why;
  if (loopbackPage()) {
    // The service admits every page of this device and lets it read /health.
    why = `what answers on ${u.host} is not the service, which admits every page of this device${named}: is ` +
      'this the service\'s address? Its WebSocket is at /ws';
  } else if (origin === 'null') {
    why = NULL_ORIGIN;
  } else if (askablePage()) {
    why = `the service did not admit this page's origin ${origin}: the user did not allow it when asked, or ` +
      'could not be asked (no desktop to ask on, or as many questions open as may be); to admit it, ' +
      `\`corvane origins allow ${origin}\` on this device, or start the service with -allowed-origins ${origin}` +
      named;
  } else {
    why = `the service does not admit this page's origin ${origin}; start it with -allowed-origins ${origin} to ` +
      `admit it${named}`;
  }
  return connectFailed(`${url} refused the connection: ${why}`, undefined);
}

// Why the socket did not open, as a CONNECT_FAILED error with the status (or
// a NotAllowedError: the browser kept the page from the service, or the user
// denied its site).
async function diagnose(url, options, ev) {
  const message = ev?.message ?? ev?.error?.message ?? '';
  const m = /Unexpected server response: (\d+)/.exec(message);
  let status = m ? Number(m[1]) : null;
  if (status === null && ((ev?.error?.code ?? '') === 'ECONNREFUSED' || /ECONNREFUSED/.test(message))) status = 0;
  if (status === null && inNode) status = await probeUpgrade(url, handshakeHeaders(options)).catch(() => null);
  if (!inNode && status === null) return pageRefusal(url);
  if (status === null || status === 101) {
    return connectFailed(`could not connect to ${url}${message ? `: ${message}` : ''}`, undefined);
  }
  // A client that speaks for a site the user denied is told so, as its page would be.
  if (status === 403 && options.origin) {
    const seen = await probe(httpBase(url), 3000, undefined, { Origin: options.origin }).catch(() => OTHER);
    if (seen.kind === 'denied') return deniedByUser(url, options.origin, seen.seconds);
  }
  return connectFailed(refusal(url, status, options), status);
}

function handshakeHeaders(options) {
  const headers = { ...options.headers };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  if (options.origin) headers.Origin = options.origin;
  return headers;
}

// Opens one WebSocket; resolves once it is open, rejects with why not.
async function openSocket(url, options) {
  const Ctor = await webSocketClass(options);
  const headers = handshakeHeaders(options);
  let ws;
  try {
    // The ws package and Node's own WebSocket take headers this way; the
    // browser's takes none (it sends its page's origin itself).
    ws = Object.keys(headers).length ? new Ctor(url, { headers }) : new Ctor(url);
  } catch (e) {
    throw connectFailed(`could not connect to ${url}: ${e.message}`, undefined);
  }
  return new Promise((resolve, reject) => {
    const onOpen = () => {
      cleanup();
      resolve(ws);
    };
    // An error comes before the close, or alone: some WebSockets (Node 20's
    // own) fire no close after a refused upgrade.
    const onFail = (ev) => {
      cleanup();
      try {
        ws.close();
      } catch {}
      diagnose(url, options, ev?.type === 'error' ? ev : null).then(reject,
        () => reject(connectFailed(`could not connect to ${url}`)));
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
