// APDUs and control data are bytes, and only bytes: the helpers that say how
// a text is written, the refusal of a text, and what reaches a real card
// through pcscd (vpcd and a virtual card of the test's own).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { connect, hex, base64, fromHex, toHex, CorvaneError } from '../src/index.js';
import { startMock } from './service.js';
import { pcscdMissing, startPcscd, VirtualCard, VPCD_READER } from './pcscd.js';
import { fileLimit } from './limits.js';

fileLimit(120_000);

const SELECT = Uint8Array.from([0x00, 0xa4, 0x04, 0x00]);

test('hex() and base64() read what they say, and throw on anything else', { timeout: 30000 }, () => {
  const good = [
    [hex, '00A40400', SELECT],
    [hex, '00a4 0400', SELECT],
    [hex, '00:A4:04:00', SELECT],
    [hex, ' 00 A4\n04 00 ', SELECT],
    [hex, '', new Uint8Array(0)],
    [base64, 'AKQEAA==', SELECT],
    [base64, 'AKQE', Uint8Array.from([0x00, 0xa4, 0x04])],
    [base64, 'AKQEAA==\n', SELECT],
    [base64, '00A40400', Uint8Array.from([0xd3, 0x40, 0x38, 0xd3, 0x8d, 0x34])], // what the service would send
    [base64, '', new Uint8Array(0)],
    [fromHex, '9000', Uint8Array.from([0x90, 0x00])],
  ];
  for (const [fn, text, bytes] of good) {
    const out = fn(text);
    assert.ok(out instanceof Uint8Array, `${fn.name}(${JSON.stringify(text)}) is a Uint8Array`);
    assert.deepEqual(out, bytes, `${fn.name}(${JSON.stringify(text)})`);
  }
  const bad = [
    [hex, '00A', 'BAD_HEX'], [hex, '0x00', 'BAD_HEX'], [hex, 'AKQEAA==', 'BAD_HEX'], [hex, 'zz', 'BAD_HEX'],
    [base64, 'AKQEAA', 'BAD_BASE64'], [base64, 'AKQEAA=', 'BAD_BASE64'], [base64, '00 A4 04 00', 'BAD_BASE64'],
    [base64, 'AK=QEAA=', 'BAD_BASE64'], [base64, 'AKQE-A==', 'BAD_BASE64'],
  ];
  for (const [fn, text, code] of bad) {
    assert.throws(() => fn(text), (e) => e instanceof CorvaneError && e.code === code &&
      e.message.includes(JSON.stringify(text)), `${fn.name}(${JSON.stringify(text)})`);
  }
  for (const fn of [hex, base64]) {
    assert.throws(() => fn(SELECT), { name: 'TypeError', message: `${fn.name}() reads a text, not a Uint8Array` });
  }
});

test('a text where bytes go is refused before anything is sent', { timeout: 30000 }, async () => {
  const svc = await startMock();
  const frames = [];
  const c = await connect(svc.url, { onFrame: (dir, text) => frames.push(text) });
  try {
    assert.equal(await c.connectToReader('r'), true);
    assert.equal(await c.connectToCard('r'), true);
    frames.length = 0;
    for (const text of ['00A40400', '00 A4 04 00 00', 'AKQEAA==', '']) {
      await assert.rejects(c.sendRawCmd('r', text), (e) => e instanceof TypeError &&
        e.message === 'sendRawCmd takes bytes (a Uint8Array or an array of numbers), not a text: say how the ' +
          'text is written with hex("00A4 0400") or base64("AKQEAA==")', JSON.stringify(text));
      await assert.rejects(c.control('r', 0x42000d48, text), (e) => e instanceof TypeError &&
        e.message.startsWith('control takes bytes (a Uint8Array or an array of numbers), not a text: '));
    }
    // The refusal quotes no text: one may carry a PIN.
    await assert.rejects(c.sendRawCmd('r', '0020008104313233'), (e) => !e.message.includes('0020008104313233'));
    for (const [value, kind] of [[7, 'a number'], [null, 'null'], [{ 0: 1 }, 'an object'], [new Set([1]), 'a Set'],
      [undefined, 'undefined'], [true, 'a boolean']]) {
      await assert.rejects(c.sendRawCmd('r', value), { name: 'TypeError',
        message: `sendRawCmd takes bytes (a Uint8Array or an array of numbers), not ${kind}` });
    }
    await assert.rejects(c.sendRawCmd('r', [0, 0x1a4]), { code: 'BAD_BYTE', message: 'not a byte: 420' });
    await assert.rejects(c.sendRawCmd('r', [0, 1.5]), { code: 'BAD_BYTE' });
    assert.deepEqual(frames, [], 'nothing went out');
    // Bytes in each of their forms go as the same array of numbers.
    for (const bytes of [SELECT, Array.from(SELECT), SELECT.buffer, hex('00A4 0400'), base64('AKQEAA==')]) {
      assert.deepEqual(await c.sendRawCmd('r', bytes), Uint8Array.from([0x61, 0x00]));
    }
    const sent = frames.filter((f) => f.includes('SendRawCmd')).map((f) => JSON.parse(f).args[2]);
    assert.deepEqual(sent, Array(5).fill([0, 164, 4, 0]));
    // Control data may be left out; null and undefined mean none.
    for (const data of [undefined, null, [], new Uint8Array(0)]) {
      assert.deepEqual(await c.control('r', 0x42000d48, data), Uint8Array.from([0x90, 0x00]));
    }
  } finally {
    c.close();
    await svc.stop();
  }
});

const missing = pcscdMissing();

test('what reaches a real card is the bytes the program gave', { skip: missing ?? false, timeout: 30000 }, async () => {
  const pcscd = await startPcscd();
  const card = new VirtualCard(pcscd.cardPort);
  let c;
  try {
    const svc = await pcscd.startService();
    await card.insert();
    c = await connect(svc.url);
    assert.equal(await c.attachReader('r', VPCD_READER), true, (await c.lastError()).message);
    assert.equal(await c.connectToCard('r'), true, (await c.lastError()).message);
    const cases = [
      [hex('00A40400'), '00 A4 04 00'],
      [hex('00a4 0400 07 A0 00 00 02 47 10 01'), '00 A4 04 00 07 A0 00 00 02 47 10 01'],
      [base64('AKQEAA=='), '00 A4 04 00'],
      [base64('00A40400'), 'D3 40 38 D3 8D 34'], // the text read as the service reads it
      [[0x80, 0xca, 0x9f, 0x7f, 0x00], '80 CA 9F 7F 00'],
      [Uint8Array.from([0x00, 0xb0, 0x00, 0x00, 0x00]).buffer, '00 B0 00 00 00'],
    ];
    for (const [bytes, expected] of cases) {
      card.commands.length = 0;
      assert.deepEqual(await c.sendRawCmd('r', bytes), Uint8Array.from([0x90, 0x00]), expected);
      assert.deepEqual(card.commands.map(toHex), [expected]);
    }
    // The same text given to the service itself: read as base64 first.
    card.commands.length = 0;
    assert.equal(await c.call('SendRawCmd', ['r', null, '00A40400']), 'kAA=');
    assert.deepEqual(card.commands.map(toHex), ['D3 40 38 D3 8D 34']);
    // And the client refuses it instead of guessing.
    await assert.rejects(c.sendRawCmd('r', '00A40400'), TypeError);
    assert.equal(card.commands.length, 1);
    assert.match(svc.log(), /SendRawCmd on reader: r, APDU: 00A4040007A0000002471001, Response: 9000/);
  } finally {
    c?.close();
    card.remove();
    await pcscd.stop();
  }
});
