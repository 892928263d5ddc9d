// A connection that cannot be opened says why, in Node, where the status of
// a refused upgrade can be read: against the real service in mock mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WsPackage from 'ws';

import { connect } from '../src/index.js';
import { startMock, freePort, until } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(180_000);

// Each WebSocket this Node has: the ws package, and its own from Node 22 on.
const sockets = [['ws', WsPackage], ...(typeof WebSocket === 'function' ? [['Node', WebSocket]] : [])];

let plain, guarded, allowing;
before(async () => {
  [plain, guarded, allowing] = await Promise.all([
    startMock(), startMock(['-token', 's3cret']), startMock(['-allowed-origins', 'https://cards.example.com']),
  ]);
});
after(async () => {
  await Promise.all([plain, guarded, allowing].map((s) => s?.stop()));
});

const failure = (url, options) => connect(url, options).then(
  (c) => { c.close(); return { opened: true }; },
  (e) => ({ code: e.code, status: e.status, message: e.message }));

test('each refusal names its status and what to change', { timeout: 60000 }, async () => {
  const idle = await freePort();
  const cases = [
    ['no token', () => guarded.url, {}, 401,
      (u) => `${u} refused the connection (401 Unauthorized): the service was started with -token, and no token ` +
        'was given (options.token)'],
    ['a wrong token', () => guarded.url, { token: 'guess' }, 401,
      (u) => `${u} refused the connection (401 Unauthorized): the service was started with -token, and the token ` +
        'given is not that one'],
    ['an origin it does not admit', () => plain.url, { origin: 'https://cards.example.com' }, 403,
      (u) => `${u} refused the connection (403 Forbidden): the service does not admit the origin ` +
        'https://cards.example.com; start it with -allowed-origins https://cards.example.com to admit it'],
    ['a host it does not answer for', () => plain.url, { headers: { Host: `cards.example:${plain.port}` } }, 421,
      (u) => `${u} refused the connection (421 Misdirected Request): the service does not answer for the host ` +
        `cards.example:${plain.port}; address it as localhost, 127.0.0.1 or [::1]`],
    ['another path', () => plain.url.replace('/ws', '/socket'), {}, 404,
      (u) => `${u} refused the connection (404 Not Found): is this the service's address? Its WebSocket is at /ws`],
    ['nothing listening', () => `ws://127.0.0.1:${idle}/ws`, {}, 0,
      (u) => `Corvane is not running on ${u}: nothing accepts connections on 127.0.0.1:${idle}`],
  ];
  for (const [name, Ctor] of sockets) {
    for (const [what, url, options, status, message] of cases) {
      assert.deepEqual(await failure(url(), { WebSocket: Ctor, ...options }),
        { code: 'CONNECT_FAILED', status, message: message(url()) }, `${name}: ${what}`);
    }
    // What each refusal asked for, given: admitted.
    for (const [url, options] of [[guarded.url, { token: 's3cret' }],
      [allowing.url, { origin: 'https://cards.example.com' }]]) {
      assert.deepEqual(await failure(url, { WebSocket: Ctor, ...options }), { opened: true }, `${name}: ${url}`);
    }
  }
  assert.match(plain.log(), /request origin not allowed: "https:\/\/cards\.example\.com"/);
});

test('an origin past its share of sessions is told so, and others still get in', { timeout: 60000 }, async () => {
  // A low open-file limit gives the service a small connection cap, and each
  // origin three quarters of it.
  const svc = await startMock([], { fileLimit: 230 });
  const page = 'http://localhost:8000';
  const held = [];
  try {
    let refused;
    while (!refused && held.length < 64) {
      const r = await connect(svc.url, { WebSocket: WsPackage, origin: page }).catch((e) => e);
      if (r instanceof Error) refused = r;
      else held.push(r);
    }
    assert.ok(held.length > 1 && held.length < 64, `${held.length} sessions`);
    assert.equal(refused.status, 429);
    assert.equal(refused.message, `${svc.url} refused the connection (429 Too Many Requests): the origin ${page} ` +
      'holds as many sessions as one origin may; close one first');
    const other = await connect(svc.url, { WebSocket: WsPackage });
    held.push(other);
    // One of the origin's sessions ends: its next one gets in.
    held.shift().close();
    held.push(await until(() => connect(svc.url, { WebSocket: WsPackage, origin: page }).catch(() => null),
      'a place for the origin again'));
  } finally {
    for (const c of held) c.close();
    await svc.stop();
  }
});
