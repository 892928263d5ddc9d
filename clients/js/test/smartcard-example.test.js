// The example page written against navigator.smartCard alone
// (examples/smartcard) in headless Chromium, as a person uses it: served with
// the rest of the repository, it loads the polyfill by its relative path and
// is told only where the service is (CORVANE_URL, set before the page's
// scripts run). Against the real service binary in real mode, a pcscd of the
// test's own with two vpcd readers and virtual cards put in and taken out by
// the test; on the example cards (examples/cards), the card that has the
// page's application and one that has not; and with no service at all. The frames the page sends are read
// from Chromium's side.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { pcscdMissing, startPcscd, VirtualCard } from './pcscd.js';
import { chromiumPath, freePort, launchChromium, root, startMock, until } from './service.js';
import { serveFiles } from './http.js';
import { fileLimit } from './limits.js';

fileLimit(180_000);

const R0 = 'Virtual PCD 00 00';
const R1 = 'Virtual PCD 00 01';
// The page's SELECT of the payment application and its READ RECORD, as the card gets them.
const SELECT = [0x00, 0xa4, 0x04, 0x00, 0x07, 0xa0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10, 0x00];
const READ_RECORD = [0x00, 0xb2, 0x01, 0x0c, 0x00];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The page's last step, whichever way it went.
const ended = 'li[data-step=done], li[data-step=error], li.failed';

const noChromium = chromiumPath() ? false : 'chromium is needed on PATH (or CHROMIUM)';

let files, browser;
before(async () => {
  if (noChromium) return;
  files = await serveFiles(root);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await files?.close();
});

// The page, with the frames its WebSockets sent.
async function openExample(url) {
  const page = await browser.newPage();
  page.errors = [];
  page.sent = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => page.sent.push(JSON.parse(payload))));
  await page.addInitScript((u) => { globalThis.CORVANE_URL = u; }, url);
  await page.goto(`${files.origin}/examples/smartcard/index.html`);
  await page.waitForFunction(() => !document.getElementById('start').disabled);
  assert.equal(await page.textContent('#api'), 'navigator.smartCard is here.');
  return page;
}
const steps = (page) => page.$$eval('#steps li', (lis) => lis.map((li) => [li.dataset.step, li.textContent, li.className]));

test('with the service not running, Start says so and can be clicked again', { skip: noChromium, timeout: 60000 }, async () => {
  const port = await freePort();
  const page = await openExample(`ws://127.0.0.1:${port}/ws`);
  try {
    await page.click('#start');
    await page.waitForSelector('li[data-step=error]');
    assert.deepEqual(await steps(page), [['error', 'SmartCardError (no-service): establishContext: Corvane is not ' +
      `running on ws://127.0.0.1:${port}/ws: nothing accepts connections on 127.0.0.1:${port}`, 'failed']]);
    await page.waitForFunction(() => !document.getElementById('start').disabled);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

const skipPcscd = noChromium || (pcscdMissing() ?? false);

describe('the smart-card example page on pcscd, in Chromium', { skip: skipPcscd, timeout: 60000 }, () => {
  let pcscd, svc;
  let cards = [];
  before(async () => {
    pcscd = await startPcscd();
    svc = await pcscd.startService();
    cards = pcscd.cardPorts.map((port) => new VirtualCard(port));
  });
  after(async () => {
    for (const card of cards) card.remove();
    await pcscd?.stop();
  });

  const waits = (page) => page.sent.filter((f) => f.method === 'SCardGetStatusChange').length;

  // Each step as the page shows it once it is done, for a card in reader.
  const ran = (reader) => [
    ['readers', `Readers: ${R0}; ${R1}`, ''],
    ['wait', `Card in ${reader}, answer to reset 3B 02 14 50`, ''],
    ['connect', 'Connected, shared, protocol t0', ''],
    ['select', 'SELECT A0 00 00 00 04 10 10 answered 90 00', ''],
    ['status', `Status: t0 in ${reader}`, ''],
    ['transaction', 'In a transaction, READ RECORD 1 answered 90 00', ''],
    ['disconnect', 'Disconnected, the card left as it was', ''],
    ['done', 'Done', ''],
  ];

  test('both readers empty: the page waits until a card comes, then shows each step as the card answered', { timeout: 60000 }, async () => {
    const page = await openExample(svc.url);
    try {
      await page.click('#start');
      await page.waitForSelector('li[data-step=wait]');
      assert.equal(await page.isDisabled('#start'), true);
      // Waiting on one call that PC/SC holds, not asking again and again.
      await sleep(1000);
      assert.deepEqual(await steps(page), [['readers', `Readers: ${R0}; ${R1}`, ''],
        ['wait', 'Waiting for a card in any reader...', '']]);
      assert.ok(waits(page) <= 2, `${waits(page)} status calls while nothing changed`);

      const card = cards[1];
      await card.insert();
      await page.waitForSelector(ended, { timeout: 5000 });
      assert.deepEqual(await steps(page), ran(R1));
      assert.deepEqual(card.commands.map((c) => Array.from(c)), [SELECT, READ_RECORD], 'the card got both commands');
      assert.equal(card.resets, 0, 'left as it was');
      await until(() => page.sent.some((f) => f.method === 'SCardDisconnect'), 'the disconnect sent');
      const ends = page.sent.filter((f) => ['SCardEndTransaction', 'SCardDisconnect'].includes(f.method));
      assert.deepEqual(ends.map((f) => [f.method, f.args.at(-1)]), [['SCardEndTransaction', 'leave'],
        ['SCardDisconnect', 'leave']]);
      assert.equal(await page.isDisabled('#start'), false);

      // Again, the card now in the other reader before Start: no wait, on a
      // context of its own.
      card.remove();
      await cards[0].insert();
      const before = waits(page);
      await page.click('#start');
      await page.waitForSelector(ended, { timeout: 5000 });
      assert.deepEqual(await steps(page), ran(R0));
      assert.deepEqual(cards[0].commands.map((c) => Array.from(c)), [SELECT, READ_RECORD]);
      const sentOf = (method) => page.sent.filter((f) => f.method === method).length;
      await until(() => sentOf('SCardDisconnect') === 2, 'the second disconnect sent');
      assert.equal(waits(page) - before, 1, 'one status call: the card was there');
      assert.equal(sentOf('SCardEstablishContext'), 2);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      for (const card of cards) card.remove();
    }
  });
});

// The example cards, each in its script's first reader: the payment card
// answers both commands, the identity card has no such application, and the
// page stops at its answer.
test('on the example cards: the card that has the application answers each step; another one stops it', { skip: noChromium, timeout: 60000 }, async () => {
  const V0 = 'Corvane Virtual Reader 0';
  const before = (atr) => [
    ['readers', `Readers: ${V0}; Corvane Virtual Reader 1`, ''],
    ['wait', `Card in ${V0}, answer to reset ${atr}`, ''],
    ['connect', 'Connected, shared, protocol t1', ''],
  ];
  // The data of the script's answer to a command, in bytes.
  const script = (name) => JSON.parse(fs.readFileSync(`${root}/examples/cards/${name}`, 'utf8'));
  const dataOf = (name, command) => {
    const hexOf = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
    const row = Object.values(script(name).cards)[0].commands.find((c) => c.command?.replace(/\s/g, '') === hexOf(command));
    return row.answer.replace(/\s/g, '').length / 2 - 2;
  };
  const cases = [
    ['payment.json', [...before('3B 68 00 00 00 73 C8 40 12 00 90 00'),
      ['select', `SELECT A0 00 00 00 04 10 10 answered 90 00, with ${dataOf('payment.json', SELECT)} bytes of data`, ''],
      ['status', `Status: t1 in ${V0}`, ''],
      ['transaction', `In a transaction, READ RECORD 1 answered 90 00, with ${dataOf('payment.json', READ_RECORD)} ` +
        'bytes of data', ''],
      ['disconnect', 'Disconnected, the card left as it was', ''],
      ['done', 'Done', '']]],
    ['identity.json', [...before('3B 8A 80 01 80 31 F8 73 F7 41 E0 82 90 00 75'),
      ['select', 'SELECT A0 00 00 00 04 10 10 answered 6D 00, not 90 00: the card did not do it', 'failed']]],
  ];
  for (const [script, expected] of cases) {
    const svc = await startMock(['-mock-cards', `${root}/examples/cards/${script}`]);
    try {
      const page = await openExample(svc.url);
      try {
        await page.click('#start');
        await page.waitForSelector(ended, { timeout: 5000 });
        await page.waitForFunction(() => !document.getElementById('start').disabled);
        assert.deepEqual(await steps(page), expected, script);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.close();
      }
    } finally {
      await svc.stop();
    }
  }
});
