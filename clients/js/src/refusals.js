// Why a connection did not open, in words that say what to do: the browser's
// own part (Local Network Access: its permission, a frame's policy), the
// user's denial of a site, and the service's refusal of an upgrade (401, 403,
// 404, 421, 429), as far as Node or a page can tell them.
import { CorvaneError } from './errors.js';
import {
  OTHER, askablePage, gatedPage, handshakeHeaders, httpBase, inNode, loopbackName, loopbackPage, pageOrigin, probe,
} from './probe.js';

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
export const browserMayAsk = async () => gatedPage() && (await loopbackPermission()) === 'prompt';

// The browser's own part when nothing answered: a page of a web site reaches
// the programs of this device (loopback addresses) only once the user allowed
// it, when the browser asked, and a frame only when the page that embeds it
// lets it (Local Network Access). A NotAllowedError that says which and how
// to allow it, or null when the browser did not stand in the way.
export async function browserBlock(url) {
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
export function deniedByUser(url, origin, seconds) {
  return notAllowed(`${url} refused this page: the user denied ${origin} the smart-card readers of this device ` +
    `when Corvane asked; Corvane asks again when a page of the site connects after ${inTime(seconds)}, and ` +
    `\`corvane origins allow ${origin}\` on this device allows it at once`);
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

export function connectFailed(message, status) {
  const e = new CorvaneError(message, 'CONNECT_FAILED');
  e.status = status;
  return e;
}

// Module names kept in variables, so that bundlers for the browser leave them
// alone: a page never reaches these imports.
const NODE_HTTP = 'node:http';
const NODE_HTTPS = 'node:https';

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
export async function diagnose(url, options, ev) {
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
