// navigator.smartCard through the polyfill, against the real service binary
// in real mode, a pcscd of the test's own with the vpcd driver (two readers)
// and virtual cards, and in mock mode on a card script with readers of the
// same names: the scenarios of smartcard-scenarios.js (contexts that share a
// reader as PC/SC says, status changes, the page's rules on calls and
// transactions, PC/SC's codes as the page sees them, bad arguments refused
// before anything is sent), each on the stacks it names, which
// smartcard-chromium.test.js and firefox.test.js run in a page; and what only
// Node shows: a socket dropped, a context garbage-collected, codes the setup
// cannot produce, and the polyfill's own part (a native smartCard and native
// interfaces left alone, the service found).
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { WebSocket as WsSocket, WebSocketServer } from 'ws';

import '../src/polyfill.js';
import { createSmartCard, closeSmartCard, SmartCardError } from '../src/index.js';
import { pcscdMissing } from './pcscd.js';
import { binary, isRoot, packageDir, until } from './service.js';
import { R0, R1, makeLab, recordFrames, scenarios, unchanged } from './smartcard-scenarios.js';
import { startLab } from './smartcard-lab.js';
import { fileLimit } from './limits.js';

fileLimit(300_000);

const SELECT = Uint8Array.of(0x00, 0xa4, 0x04, 0x00);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every frame the page's WebSockets send, and when each answer came: a
// WebSocket of the ws package that counts, in the place of the platform's.
// Its sockets say the Origin of a loopback page, as a browser's do: the
// service takes them for one page, as it takes a page's in Chromium and
// Firefox.
class PageSocket extends WsSocket {
  constructor(url, protocols, options) {
    super(url, protocols, { ...options, origin: 'http://localhost' });
  }
}
const frames = recordFrames(PageSocket);
globalThis.WebSocket = frames.WebSocket;

const isSmartCardError = (responseCode) => (e) => {
  assert.ok(e instanceof SmartCardError && e instanceof DOMException, `a SmartCardError, not ${e}`);
  assert.equal(e.name, 'SmartCardError');
  assert.equal(e.responseCode, responseCode, e.message);
  return true;
};
const isDomError = (name) => (e) => {
  assert.ok(e instanceof DOMException, `a DOMException, not ${e}`);
  assert.equal(e.name, name, e.message);
  return true;
};

const missing = pcscdMissing();

// The scenarios of one stack, and the tests given with them.
function onLab(kind, skip, more = () => {}) {
  describe(`navigator.smartCard on ${kind}`, { skip, timeout: 120000 }, () => {
    let setup, lab;
    before(async () => {
      setup = await startLab(kind);
      lab = makeLab(setup.calls, frames);
      globalThis.CORVANE_URL = setup.svc.url;
    });
    after(async () => {
      closeSmartCard(navigator.smartCard);
      await setup?.stop();
    });
    // Each test's contexts go with their sockets.
    afterEach(() => closeSmartCard(navigator.smartCard));

    for (const { title, labs, run } of scenarios) {
      if (labs.includes(kind)) test(title, { timeout: 60000 }, () => run(lab));
    }
    more();
  });
}

onLab('pcscd', missing ?? false, () => {
  test('the socket\'s end ends its contexts; the next context opens another', { timeout: 60000 }, async () => {
    const ctx = await navigator.smartCard.establishContext();
    const { connection } = await ctx.connect(R0, 'shared', { preferredProtocols: ['t0', 't1'] });
    const calm = await unchanged(ctx, [R1]);
    const waiting = ctx.getStatusChange(calm);
    await sleep(100);
    const socket = frames.made.at(-1);
    socket.terminate(); // dropped, as by a service that went away
    await assert.rejects(waiting, isDomError('InvalidStateError'));
    const mark = frames.sent.length;
    await assert.rejects(ctx.listReaders(), isDomError('InvalidStateError'));
    await assert.rejects(connection.transmit(SELECT), isDomError('InvalidStateError'));
    assert.deepEqual(frames.methodsSince(mark), []);
    const made = frames.made.length;
    const fresh = await navigator.smartCard.establishContext();
    assert.equal(frames.made.length, made + 1);
    assert.deepEqual(await fresh.listReaders(), [R0, R1]);
    await assert.rejects(ctx.listReaders(), isDomError('InvalidStateError'));
  });

  test('a context the page lets go closes its connection', { timeout: 60000 }, async () => {
    const v8 = await import('node:v8');
    const vm = await import('node:vm');
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const made = frames.made.length;
    for (let i = 0; i < 8; i++) await navigator.smartCard.establishContext();
    const dropped = frames.made.slice(made);
    assert.equal(dropped.length, 8);
    await until(() => {
      gc();
      return dropped.every((w) => w.readyState === WsSocket.CLOSED);
    }, 'the eight connections closed');
    const kept = [];
    for (let i = 0; i < 8; i++) kept.push(await navigator.smartCard.establishContext());
    assert.deepEqual(await kept[7].listReaders(), [R0, R1]);
  });
});

onLab('card script', false);

// Codes the virtual setup cannot produce, from a stand-in service on a real socket.
test('PC/SC codes without a name map to the DOMException the page expects', { timeout: 60000 }, async () => {
  const cases = [
    ['0x80100004', {}, TypeError],
    ['0x80100003', {}, 'InvalidStateError'],
    ['0x8010001E', {}, 'InvalidStateError'],
    ['0x80100018', {}, 'AbortError'],
    ['0x8010000A', {}, 'UnknownError'],
    ['0x80100006', { refused: 'Too many contexts: a connection may hold 8 at once' }, 'UnknownError'],
    ['0x80100022', {}, 'unsupported-feature'],
    ['0x8010001D', { name: 'no-service' }, 'no-service'],
  ];
  let answer;
  const server = new WebSocketServer({ port: 0, host: '127.0.0.1' });
  await new Promise((r) => server.once('listening', r));
  server.on('connection', (ws) => ws.on('message', (data) => {
    const { id, method } = JSON.parse(data);
    const result = method === 'SCardEstablishContext' ? { context: 1, ok: true } : answer;
    ws.send(JSON.stringify({ id, method: '', args: null, result }));
  }));
  const manager = createSmartCard({ url: `ws://127.0.0.1:${server.address().port}/ws`, WebSocket: WsSocket });
  try {
    const ctx = await manager.establishContext();
    for (const [code, more, expected] of cases) {
      answer = { code, ok: false, ...more };
      await assert.rejects(ctx.listReaders(), (e) => {
        if (expected === TypeError) assert.ok(e instanceof TypeError, `${code}: ${e}`);
        else if (expected.includes('-')) isSmartCardError(expected)(e);
        else isDomError(expected)(e);
        if (more.refused) assert.ok(e.message.endsWith(more.refused), e.message);
        return true;
      }, code);
    }
    answer = { code: '0x8010002E', ok: false };
    assert.deepEqual(await ctx.listReaders(), [], 'no readers is an empty list');
  } finally {
    closeSmartCard(manager);
    server.close();
  }
});

test('the polyfill leaves a native smartCard and native interfaces alone, and defines them where there are none', { timeout: 60000 }, async () => {
  const INTERFACES = ['SmartCardError', 'SmartCardResourceManager', 'SmartCardContext', 'SmartCardConnection'];
  const names = ['navigator', ...INTERFACES];
  const saved = new Map(names.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]));
  const ours = navigator.smartCard;
  assert.ok(ours);
  const setGlobal = (name, value) => Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  try {
    for (const name of INTERFACES) delete globalThis[name];
    const native = { establishContext() {} };
    setGlobal('navigator', { smartCard: native });
    const left = await import('../src/polyfill.js?native');
    assert.equal(navigator.smartCard, native);
    assert.equal(left.installed, false);
    assert.equal(left.smartCard, native);
    for (const name of INTERFACES) assert.equal(name in globalThis, false, `${name} beside a native smartCard`);

    // A platform with one of the interfaces and no smartCard keeps its own.
    const bare = { userAgent: 'test' };
    setGlobal('navigator', bare);
    class NativeContext {}
    setGlobal('SmartCardContext', NativeContext);
    const defined = await import('../src/polyfill.js?bare');
    assert.equal(globalThis.navigator, bare, 'the same navigator');
    assert.equal(defined.installed, true);
    assert.equal(typeof bare.smartCard.establishContext, 'function');
    assert.equal(bare.smartCard, defined.smartCard);
    assert.notEqual(bare.smartCard, ours);
    assert.equal(globalThis.SmartCardContext, NativeContext);
    assert.equal(globalThis.SmartCardError, SmartCardError);
    assert.ok(bare.smartCard instanceof globalThis.SmartCardResourceManager);
    assert.equal(typeof globalThis.SmartCardConnection, 'function');
  } finally {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
  }
  assert.equal(navigator.smartCard, ours);
});

// The ports it looks on may be taken on this machine: the check runs in a
// network namespace of its own, where they are free.
const canUnshare = () => {
  if (!isRoot) return false;
  try {
    execFileSync('unshare', ['-n', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

test('the polyfill finds the service by itself', { skip: canUnshare() ? false : 'needs root and unshare -n', timeout: 30000 }, async () => {
  const script = `
    import { execFileSync } from 'node:child_process';
    execFileSync('ip', ['link', 'set', 'lo', 'up']);
    const { startMock } = await import(${JSON.stringify(`${packageDir}/test/service.js`)});
    const svc = await startMock([], { port: 'auto' });
    try {
      await import(${JSON.stringify(`${packageDir}/src/polyfill.js`)});
      const { closeSmartCard } = await import(${JSON.stringify(`${packageDir}/src/smartcard.js`)});
      const ctx = await navigator.smartCard.establishContext();
      console.log(JSON.stringify({ port: svc.port, readers: await ctx.listReaders() }));
      closeSmartCard(navigator.smartCard);
    } finally {
      await svc.stop();
    }
  `;
  const { stdout } = await promisify(execFile)('unshare', ['-n', process.execPath, '--input-type=module', '-e', script],
    { env: { ...process.env, CORVANE_BINARY: binary }, cwd: packageDir });
  assert.deepEqual(JSON.parse(stdout), {
    port: 5200,
    readers: ['ACS ACR122U PICC Interface', 'Gemalto PC Twin Reader', 'SCR3310 USB Smart Card Reader'],
  });
});
