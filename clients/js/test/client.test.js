// The client library against the real service binary in mock mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';

import { connect, CorvaneError, toHex, fromHex, hex, base64, statusWordName } from '../src/index.js';
import { startMock } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(120_000);

let svc;
before(async () => { svc = await startMock(); });
after(async () => { await svc.stop(); });

const open = (opts = {}) => connect(svc.url, { WebSocket, ...opts });

test('every method answers as the service does', { timeout: 30000 }, async () => {
  const c = await open();
  assert.equal(await c.connectToReader('left'), true);
  assert.equal(await c.getDeviceName('left'), 'ACS ACR122U PICC Interface');
  assert.equal(await c.getDeviceType('left'), 'PC/SC');
  assert.equal(await c.getCardType('left'), 'DESFireEV1');
  assert.equal(await c.setCardType('left', 'MIFARE'), undefined);
  assert.equal(await c.getCardType('left'), 'MIFARE');
  assert.match(await c.createCardContext('left'), /^ctx_left_\d+$/);
  assert.equal(await c.destroyCardContext('left'), undefined);
  assert.equal(await c.connectToCard('left'), true);
  assert.equal(await c.isConnectedToCard('left'), true);
  assert.equal(await c.disconnectFromCard('left'), undefined);
  assert.equal(await c.isConnectedToCard('left'), false);
  assert.equal(await c.reconnectToCard('left'), true);
  for (const cmd of [new Uint8Array([0, 0xa4, 4, 0]), [0, 164, 4, 0], hex('00A40400'), hex('00 a4 04 00 00'), base64('AKQEAA==')]) {
    assert.deepEqual(await c.sendRawCmd('left', cmd), new Uint8Array([0x61, 0x00]));
  }
  assert.equal(await c.waitCardInsertion('left', 1000), true);
  assert.equal(await c.waitCardRemoval('left'), true);
  assert.equal(await c.waitCardInsertion('nobody', 10), false);
  assert.equal(await c.getChipIdentifier(), '');
  assert.equal(await c.disconnectFromReader('left'), undefined);
  assert.equal(await c.getDeviceName('left'), '');
  await assert.rejects(c.sendRawCmd('left', [0]), (e) => e instanceof CorvaneError && e.code === 'EXCHANGE_FAILED');
  await assert.rejects(c.call('connectToReader', ['x']), { code: 'RPC_ERROR', message: 'Unknown method: connectToReader' });
  assert.throws(() => fromHex('0g'), { code: 'BAD_HEX' });
  await assert.rejects(c.sendRawCmd('left', [256]), { code: 'BAD_BYTE' });
  c.close();
});

test('hex and status words', { timeout: 30000 }, () => {
  assert.equal(toHex(new Uint8Array([0x61, 0x00])), '61 00');
  assert.deepEqual(fromHex('00:A4 04'), new Uint8Array([0, 0xa4, 4]));
  assert.equal(statusWordName([0x90, 0x00]), 'Success');
  assert.equal(statusWordName([0x6a, 0x82]), 'File or application not found');
  // A length byte of 00 stands for 256.
  assert.equal(statusWordName([0x61, 0x00]), 'Response bytes still available (256 or more)');
  assert.equal(statusWordName([0x61, 0x10]), 'Response bytes still available (16)');
  assert.equal(statusWordName([0x6c, 0x00]), 'Wrong length, exact length is 256');
  assert.equal(statusWordName([0x6c, 0x20]), 'Wrong length, exact length is 32');
  assert.equal(statusWordName([0x63, 0xc2]), 'Verification failed, 2 tries left');
  assert.equal(statusWordName([0x90]), 'No status word');
});

test('encoding jobs: outcomes matched by process id, two in flight', { timeout: 30000 }, async () => {
  const c = await open();
  const seen = [];
  c.addListener((n) => seen.push(n.type));
  // No reader: the error may come before the response that names the job.
  const failed = await c.encodeFromQueue('T0');
  await assert.rejects(failed.outcome, { code: 'JOB_FAILED', message: 'No reader available' });
  assert.equal(await c.connectToReader('r'), true);
  const t0 = Date.now();
  const a = await c.encodeFromQueue('A<&>', { item: 1 });
  const b = await c.encodeFromQueue('B');
  assert.notEqual(a.processId, b.processId);
  assert.match(a.processId, /^proc_A<&>_\d+$/);
  const [ra, rb] = await Promise.all([a.outcome, b.outcome]);
  assert.deepEqual(ra, { processId: a.processId, state: 'Success', templateId: 'A<&>', type: 'ProcessCompleted' });
  assert.equal(rb.templateId, 'B');
  assert.ok(Date.now() - t0 >= 1900);
  assert.deepEqual(seen, ['Error', 'ProcessCompleted', 'ProcessCompleted']);
  c.close();
});

test('a closed connection rejects every pending call and every later one', { timeout: 30000 }, async () => {
  const own = await startMock();
  const c = await connect(own.url, { WebSocket });
  assert.equal(await c.connectToReader('r'), true);
  const job = await c.encodeFromQueue('T');
  const wait = c.call('ReconnectToCard', ['r']); // answered only after 500 ms
  const waitRejected = assert.rejects(wait, (e) => e.code === 'CLOSED' && /connection closed \(code 1006/.test(e.message));
  await own.stop(); // the service goes away under the pending calls
  await waitRejected;
  await assert.rejects(job.outcome, { code: 'CLOSED' });
  await assert.rejects(c.getChipIdentifier(), { code: 'CLOSED' });
});

test('the token is sent where the WebSocket allows headers', { timeout: 30000 }, async () => {
  const guarded = await startMock(['-token', 's3cret']);
  try {
    await assert.rejects(connect(guarded.url, { WebSocket }), { code: 'CONNECT_FAILED' });
    const c = await connect(guarded.url, { WebSocket, token: 's3cret' });
    assert.equal(await c.getChipIdentifier(), '');
    c.close();
  } finally {
    await guarded.stop();
  }
});
