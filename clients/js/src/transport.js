// Finding the service and opening a WebSocket to it: the WebSocket of the
// platform, of the ws package or the one passed in, and the search of the
// ports the service picks from.
import { CorvaneError } from './errors.js';
import { handshakeHeaders, inNode, inPage, loopbackPage, pageOrigin, probe } from './probe.js';
import { browserBlock, browserMayAsk, connectFailed, deniedByUser, diagnose } from './refusals.js';

// Module names kept in variables, so that bundlers for the browser leave them
// alone: a page has its own WebSocket and never reaches these imports.
const WS_PACKAGE = 'ws';
const NODE_MODULE = 'node:module';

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
export async function locate({ host = '127.0.0.1', from = DEFAULT_PORTS.from, to = DEFAULT_PORTS.to, timeoutMs = 500,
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

// Opens one WebSocket; resolves once it is open, rejects with why not.
export async function openSocket(url, options) {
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
