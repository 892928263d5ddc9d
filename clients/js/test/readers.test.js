// Reader listing, watching, card status, attachment by name, the last
// failure, aborted waits, control and attributes: the client against the real
// service binary in mock mode. Mock cards are the service's, shared by all
// its connections, so each test has a service of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { connect, Attribute, CorvaneError, hex } from '../src/index.js';
import { startMock, MOCK_READERS, MOCK_ATR, until } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(180_000);

const [ACS, GEMALTO, SCR] = MOCK_READERS;
const NO_BYTES = new Uint8Array(0);

async function withService(fn) {
  const svc = await startMock();
  const clients = [];
  const open = async (opts) => {
    const c = await connect(svc.url, opts);
    clients.push(c);
    return c;
  };
  try {
    await fn(open, svc);
  } finally {
    for (const c of clients) c.close();
    await svc.stop();
  }
}

const present = (list) => Object.fromEntries(list.map((r) => [r.name, r.cardPresent]));

test('listing follows simulated cards and watchers get the events in order', { timeout: 30000 }, () => withService(async (open) => {
  const watcher = await open();
  const other = await open();
  const changer = await open();
  assert.deepEqual(await watcher.listReaders(), MOCK_READERS.map((name) => ({ name, cardPresent: false, atr: NO_BYTES })));

  const seen = [];
  const otherSeen = [];
  const stop = await watcher.watchReaders((e) => seen.push(e));
  await other.watchReaders((e) => otherSeen.push(e));

  // Each step from another connection, then what every reader shows.
  const steps = [
    [GEMALTO, true, { [ACS]: false, [GEMALTO]: true, [SCR]: false }],
    [SCR, true, { [ACS]: false, [GEMALTO]: true, [SCR]: true }],
    [SCR, true, { [ACS]: false, [GEMALTO]: true, [SCR]: true }], // no change: no event
    [GEMALTO, false, { [ACS]: false, [GEMALTO]: false, [SCR]: true }],
  ];
  for (const [reader, inserted, expected] of steps) {
    assert.equal(await changer.simulateCard(reader, inserted), true);
    assert.deepEqual(present(await watcher.listReaders()), expected);
  }
  const expectedEvents = [
    { type: 'CardInserted', reader: GEMALTO, atr: MOCK_ATR },
    { type: 'CardInserted', reader: SCR, atr: MOCK_ATR },
    { type: 'CardRemoved', reader: GEMALTO, atr: NO_BYTES },
  ];
  await until(() => seen.length >= 3 && otherSeen.length >= 3, 'three reader events');
  assert.deepEqual(seen, expectedEvents);
  assert.deepEqual(otherSeen, expectedEvents);
  const listed = (await watcher.listReaders()).find((r) => r.name === SCR);
  assert.deepEqual(listed.atr, MOCK_ATR);

  // Stopped: this connection hears nothing more, the other one still does.
  await stop();
  assert.equal(await changer.simulateCard(ACS, true), true);
  await until(() => otherSeen.length === 4, 'the event on the watching connection');
  assert.deepEqual(otherSeen[3], { type: 'CardInserted', reader: ACS, atr: MOCK_ATR });
  await watcher.listReaders(); // a round trip after the event went out
  assert.equal(seen.length, 3);

  assert.equal(await changer.simulateCard('No such reader', true), false);
}));

test('card status through attach, open, close and removal', { timeout: 30000 }, () => withService(async (open) => {
  const c = await open();
  assert.equal(await c.getCardStatus('a'), null);
  assert.equal(await c.attachReader('a', GEMALTO), true);
  const status = (cardPresent, connected) => ({
    reader: GEMALTO,
    cardPresent,
    connected,
    protocol: connected ? 'T=1' : '',
    atr: cardPresent ? MOCK_ATR : NO_BYTES,
  });
  const steps = [
    ['attached, empty reader', async () => {}, status(false, false)],
    ['card put in', () => c.simulateCard(GEMALTO, true), status(true, false)],
    ['card opened', () => c.connectToCard('a'), status(true, true)],
    ['card closed', () => c.disconnectFromCard('a'), status(true, false)],
    ['card taken out', () => c.simulateCard(GEMALTO, false), status(false, false)],
  ];
  for (const [what, step, expected] of steps) {
    await step();
    assert.deepEqual(await c.getCardStatus('a'), expected, what);
  }
  await c.disconnectFromReader('a');
  assert.equal(await c.getCardStatus('a'), null);
}));

test('attach by exact name; a name that is not there fails with its reason', { timeout: 30000 }, () => withService(async (open) => {
  const c = await open();
  const bystander = await open();
  const none = { code: '', message: '', method: '' };
  assert.deepEqual(await c.lastError(), none);
  for (const [i, name] of MOCK_READERS.entries()) {
    assert.equal(await c.attachReader(`r${i}`, name), true);
    assert.equal(await c.getDeviceName(`r${i}`), name);
  }
  assert.deepEqual(await c.lastError(), none);
  for (const name of ['Gemalto PC Twin', 'gemalto pc twin reader', `${GEMALTO} 00`, '']) {
    assert.equal(await c.attachReader('x', name), false, name);
    assert.deepEqual(await c.lastError(), {
      code: '', message: `Reader not present: ${JSON.stringify(name)}`, method: 'AttachReader',
    });
  }
  assert.equal(await c.getCardStatus('x'), null);
  // The last failure belongs to its connection.
  assert.deepEqual(await bystander.lastError(), none);
  // A failed exchange carries its reason.
  await assert.rejects(c.sendRawCmd('x', [0, 0xa4, 4, 0]), (e) => e instanceof CorvaneError &&
    e.code === 'EXCHANGE_FAILED' && e.message === 'SendRawCmd failed on reader "x": Reader not found: x' &&
    e.reason.method === 'SendRawCmd');
}));

test('waits and AbortSignal', { timeout: 30000 }, () => withService(async (open) => {
  const frames = [];
  const c = await open({ onFrame: (dir, text) => frames.push({ dir, ...JSON.parse(text) }) });
  assert.equal(await c.attachReader('a', ACS), true);
  assert.equal(await c.cancelWait(), false); // nothing running

  // A signal aborted already: nothing is sent, the reason is the signal's.
  const cases = [
    ['default reason', () => AbortSignal.abort(), (e) => e.name === 'AbortError'],
    ['own reason', () => AbortSignal.abort(new Error('user left')), (e) => e.message === 'user left'],
    ['timeout signal', () => { const ac = new AbortController(); ac.abort(new DOMException('late', 'TimeoutError')); return ac.signal; },
      (e) => e.name === 'TimeoutError'],
  ];
  for (const [what, signal, check] of cases) {
    const before = frames.length;
    await assert.rejects(c.waitCardInsertion('a', { timeoutMs: 1000, signal: signal() }), check, what);
    await assert.rejects(c.waitCardRemoval('a', 1000, { signal: signal() }), check, what);
    assert.equal(frames.length, before, `${what}: no frame`);
  }

  // A signal that stays quiet changes nothing (mock waits end at once).
  assert.equal(await c.waitCardInsertion('a', { signal: new AbortController().signal }), true);
  assert.equal(await c.waitCardRemoval('a', 500, { signal: new AbortController().signal }), true);
  assert.equal(await c.waitCardInsertion('nobody', { timeoutMs: 10 }), false);
  assert.equal((await c.lastError()).message, 'Reader not found: nobody');

  // Aborted while queued behind a slow request (ReconnectToCard pauses 500 ms
  // in the service): the wait rejects at once, and CancelWait goes out only
  // once the request before the wait has been answered, never earlier, where
  // it would find no wait running and leave the wait to run on.
  frames.length = 0;
  const reconnect = c.reconnectToCard('a');
  const ac = new AbortController();
  const t0 = Date.now();
  const wait = c.waitCardInsertion('a', { signal: ac.signal });
  const send = c.sendRawCmd('a', hex('00 A4 04 00 00'));
  ac.abort();
  await assert.rejects(wait, { name: 'AbortError' });
  assert.ok(Date.now() - t0 < 300, 'rejected at once');
  assert.equal(await reconnect, true);
  assert.deepEqual(await send, Uint8Array.from([0x61, 0x00]));
  await until(() => frames.filter((f) => f.dir === 'in').length === 4, 'every answer');
  const methodOf = new Map(frames.filter((f) => f.dir === 'out').map((f) => [f.id, f.method]));
  assert.deepEqual(frames.map((f) => `${f.dir} ${methodOf.get(f.id)}`), [
    'out ReconnectToCard', 'out WaitCardInsertion', 'out SendRawCmd',
    'in ReconnectToCard', 'out CancelWait', 'in WaitCardInsertion', 'in SendRawCmd', 'in CancelWait',
  ]);
  const cancel = frames.find((f) => f.method === 'CancelWait');
  // In mock mode the wait had already ended: CancelWait found none running.
  assert.deepEqual(frames.find((f) => f.dir === 'in' && f.id === cancel.id).result, false);
  assert.equal(await c.getChipIdentifier(), '');
}));

test('transactions, control and attributes need an open card', { timeout: 30000 }, () => withService(async (open) => {
  const c = await open();
  assert.equal(await c.attachReader('a', GEMALTO), true);
  const noCard = 'No card connection on reader: a';
  // Before the card is open: each fails, with the reason kept.
  assert.equal(await c.beginTransaction('a'), false);
  assert.deepEqual(await c.lastError(), { code: '', message: noCard, method: 'BeginTransaction' });
  assert.equal(await c.endTransaction('a'), false);
  assert.equal((await c.lastError()).method, 'EndTransaction');
  await assert.rejects(c.control('a', 0x42000c00, [1, 2]),
    (e) => e.code === 'CONTROL_FAILED' && e.reason.message === noCard && e.reason.method === 'Control');
  await assert.rejects(c.getAttribute('a', Attribute.VENDOR_NAME),
    (e) => e.code === 'ATTRIBUTE_FAILED' && e.reason.message === noCard && e.reason.method === 'GetAttribute');

  assert.equal(await c.simulateCard(GEMALTO, true), true);
  assert.equal(await c.connectToCard('a'), true);
  assert.equal(await c.beginTransaction('a'), true);
  // The reader's feature query; a code the reader does not report is refused before its driver.
  for (const data of [[], [0x01, 0x02], Uint8Array.from([0xff]), hex('FF 00'), hex('00A40400')]) {
    assert.deepEqual(await c.control('a', 0x42000d48, data), Uint8Array.from([0x90, 0x00]), String(data));
  }
  await assert.rejects(c.control('a', 0x42000c00, [1, 2]),
    (e) => e.code === 'CONTROL_FAILED' && /is not allowed on reader a/.test(e.reason.message));
  assert.equal(new TextDecoder().decode(await c.getAttribute('a', Attribute.VENDOR_NAME)), 'Corvane mock');
  assert.deepEqual(await c.getAttribute('a', Attribute.ATR_STRING), MOCK_ATR);
  await assert.rejects(c.getAttribute('a', Attribute.VENDOR_IFD_SERIAL_NO), (e) => e.code === 'ATTRIBUTE_FAILED' &&
    e.reason.message === 'Attribute 0x10103 is not kept by mock readers');
  assert.equal(await c.endTransaction('a'), true);
  await assert.rejects(c.control('a', 1, [256]), { code: 'BAD_BYTE' });
}));
