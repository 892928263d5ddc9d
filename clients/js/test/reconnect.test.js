// A client sees its connection end, and with reconnect comes back to a
// service that was stopped and started again on the same port, with what it
// had attached and its reader watch: against the real service in mock mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { connect, CorvaneError } from '../src/index.js';
import { startMock, MOCK_READERS, MOCK_ATR, until } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(180_000);

const [ACS, GEMALTO, SCR] = MOCK_READERS;
const FAST = { initialDelayMs: 20, maxDelayMs: 80 };

// Every event of the client, in order, with its fields.
function record(client) {
  const seen = [];
  for (const type of ['close', 'reconnecting', 'reconnect', 'reconnectfailed']) {
    client.addEventListener(type, (e) => {
      const { code, reason, reconnecting, attempt, delayMs, error, url, attached, watching, attempts } = e;
      seen.push(Object.fromEntries(Object.entries({ type, code, reason, reconnecting, attempt, delayMs,
        error: error?.message, url, attached, watching, attempts }).filter(([, v]) => v !== undefined)));
    });
  }
  return seen;
}

test('stopped and started again on its port: re-attached, watching again, each step an event', { timeout: 30000 }, async () => {
  let svc = await startMock();
  const frames = [];
  const c = await connect(svc.url, { reconnect: FAST, onFrame: (dir, text) => frames.push({ dir, ...JSON.parse(text) }) });
  const seen = record(c);
  const events = [];
  let other;
  try {
    assert.equal(await c.attachReader('left', GEMALTO), true);
    assert.equal(await c.connectToReader('first'), true); // the first reader, kept by its name
    assert.equal(await c.connectToCard('left'), true);
    assert.equal(await c.attachReader('gone', 'No such reader'), false); // never attached: not asked for again
    await c.watchReaders((e) => events.push(e));
    // Answered only after 500 ms: the service goes away under it.
    const pending = assert.rejects(c.call('ReconnectToCard', ['left']), (e) => e instanceof CorvaneError &&
      e.code === 'CLOSED' && e.message === 'connection closed (code 1006); reconnecting');

    await svc.stop();
    await pending;
    assert.equal(c.open, false);
    await assert.rejects(c.listReaders(), { code: 'CLOSED' });
    // Attempts fail while the service is down, each waiting longer, to the bound.
    await until(() => seen.filter((e) => e.type === 'reconnecting').length >= 4, 'four attempts');
    assert.deepEqual(seen[0], { type: 'close', code: 1006, reason: '', reconnecting: true });
    const attempts = seen.filter((e) => e.type === 'reconnecting').slice(0, 4);
    assert.deepEqual(attempts.map((e) => [e.attempt, e.delayMs]), [[1, 20], [2, 40], [3, 80], [4, 80]]);
    assert.equal(attempts[1].error, `Corvane is not running on ${svc.url}: nothing accepts connections on 127.0.0.1:${svc.port}`);

    frames.length = 0;
    svc = await startMock([], { port: svc.port });
    await until(() => seen.some((e) => e.type === 'reconnect'), 'the reconnect event', 10000);
    const back = seen.find((e) => e.type === 'reconnect');
    assert.deepEqual({ ...back, attempt: undefined }, {
      type: 'reconnect', attempt: undefined, url: svc.url, watching: true, attached: [
        { alias: 'left', reader: GEMALTO, ok: true, cardWasOpen: true },
        { alias: 'first', reader: ACS, ok: true, cardWasOpen: false },
      ],
    });
    assert.equal(c.open, true);
    // What the old connection held was asked for first, in one go.
    assert.deepEqual(frames.filter((f) => f.dir === 'out').map((f) => [f.method, ...f.args]), [
      ['AttachReader', 'left', GEMALTO], ['AttachReader', 'first', ACS], ['WatchReaders', true],
    ]);
    assert.equal(await c.getDeviceName('left'), GEMALTO);
    assert.equal(await c.getDeviceName('first'), ACS);
    assert.equal(await c.getDeviceName('gone'), '');
    assert.equal(await c.isConnectedToCard('left'), false); // cards are opened by the program again
    assert.equal((await svc.info()).clientCount, 1);

    // The watch goes on: an event from another client of the new service arrives.
    other = await connect(svc.url);
    assert.equal(await other.simulateCard(SCR, true), true);
    await until(() => events.length === 1, 'the reader event after the reconnection');
    assert.deepEqual(events, [{ type: 'CardInserted', reader: SCR, atr: MOCK_ATR }]);

    // Closed by the program: its close event, and no attempt after it.
    const before = seen.length;
    c.close();
    await until(() => seen.length > before, 'the close event');
    await new Promise((r) => setTimeout(r, 150));
    assert.deepEqual(seen.slice(before), [{ type: 'close', code: 1000, reason: '', reconnecting: false }]);
    assert.equal((await svc.info()).clientCount, 1); // `other` only
  } finally {
    c.close();
    other?.close();
    await svc.stop();
  }
});

test('without reconnect: the close event with the service\'s code, and calls refused after it', { timeout: 30000 }, async () => {
  const svc = await startMock();
  const c = await connect(svc.url);
  const seen = record(c);
  let onclose = 0;
  const off = c.on('close', () => onclose++);
  const stop = await c.watchReaders(() => {});
  await svc.stop('SIGTERM'); // the service says goodbye with 1001
  await until(() => seen.length, 'the close event');
  assert.deepEqual(seen, [{ type: 'close', code: 1001, reason: '', reconnecting: false }]);
  assert.equal(onclose, 1);
  off();
  await assert.rejects(c.attachReader('a', ACS), { code: 'CLOSED', message: 'connection closed (code 1001)' });
  await stop(); // nothing to stop any more: resolves, sends nothing
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(seen.length, 1, 'no attempt to come back');
});

test('a service that stays away: the attempts end at their bound with the last reason', { timeout: 30000 }, async () => {
  const svc = await startMock();
  const c = await connect(svc.url, { reconnect: { ...FAST, maxAttempts: 3 } });
  const seen = record(c);
  // Another client is closed by its program while it waits to try again.
  const d = await connect(svc.url, { reconnect: FAST });
  const dSeen = record(d);
  d.addEventListener('reconnecting', () => d.close(), { once: true });
  await svc.stop();
  await until(() => seen.some((e) => e.type === 'reconnectfailed'), 'the end of the attempts', 5000);
  const notRunning = `Corvane is not running on ${svc.url}: nothing accepts connections on 127.0.0.1:${svc.port}`;
  assert.deepEqual(seen.map((e) => e.type), ['close', 'reconnecting', 'reconnecting', 'reconnecting', 'reconnectfailed']);
  assert.deepEqual(seen.at(-1), { type: 'reconnectfailed', attempts: 3, error: notRunning });
  await assert.rejects(c.listReaders(), { code: 'CLOSED' });
  assert.deepEqual(dSeen.map((e) => e.type), ['close', 'reconnecting'], 'no attempt after close()');
  await assert.rejects(d.listReaders(), { code: 'CLOSED', message: 'connection closed (code 1000)' });
  await assert.rejects(connect(svc.url, { reconnect: { maxAttempts: 0 } }), RangeError);
});
