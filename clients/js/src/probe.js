// Where this program runs (Node, or a page, and which page), and what it may
// see of the service without a WebSocket: its /health and its /info.
import { CorvaneError } from './errors.js';

export function abortReason(signal) {
  return signal.reason ?? new DOMException('The wait was aborted', 'AbortError');
}

// Node (or a runtime like it), not a page or a worker of a browser.
export const inNode = typeof process === 'object' && typeof process.versions?.node === 'string' &&
  typeof window === 'undefined';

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
export const inPage = !inNode;

// The page's own origin ("null" for a file, a data: address or a sandboxed frame).
export const pageOrigin = () => globalThis.location?.origin ?? 'null';

export const loopbackName = (host) => /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(host);

// A page of this device: its browser lets it reach loopback addresses without
// asking, and the service admits it always.
export const loopbackPage = () => /^https?:$/.test(globalThis.location?.protocol ?? '') &&
  loopbackName(globalThis.location.hostname);

// A page the service asks the user about: https, on a host other than this device's.
export const askablePage = () => globalThis.location?.protocol === 'https:' && !loopbackPage();

// A page whose browser asks the user before it reaches this device: a secure
// page of another host (an insecure one cannot be allowed at all; a page of
// this device is never asked about, whatever the permission says).
export const gatedPage = () => inPage && globalThis.isSecureContext === true && !loopbackPage();

const NOTHING = Object.freeze({ kind: 'nothing' });
const SERVICE = Object.freeze({ kind: 'service' });
export const OTHER = Object.freeze({ kind: 'other' });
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
export async function probe(base, timeoutMs, signal, headers = undefined) {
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

// The headers of a WebSocket's upgrade: the token, and from Node the origin
// and any more the program gives (a page's browser sends its own).
export function handshakeHeaders(options) {
  const headers = { ...options.headers };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  if (options.origin) headers.Origin = options.origin;
  return headers;
}
