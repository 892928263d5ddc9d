// The console page (examples/console) in Chromium, driven by playwright-core,
// against the service in mock mode. Screenshots go to out/ (CONSOLE_SHOTS
// names another folder: docs/ for the ones the README shows).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { connect, toHex } from '../src/index.js';
import { startMock, launchChromium, root, MOCK_READERS, MOCK_ATR, until } from './service.js';
import { serveFiles } from './http.js';

const [ACS, GEMALTO, SCR] = MOCK_READERS;
const shots = path.resolve(root, process.env.CONSOLE_SHOTS ?? 'out');
const GREEN = 'rgb(27, 127, 59)';

let files, browser;
before(async () => {
  files = await serveFiles(root);
  browser = await launchChromium(['--host-resolver-rules=MAP console.test 127.0.0.1']);
  fs.mkdirSync(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
  await files?.close();
});

async function openConsole(svc, host = '127.0.0.1') {
  const page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  page.pageErrors = [];
  page.on('pageerror', (e) => page.pageErrors.push(String(e)));
  await page.goto(`http://${host}:${files.port}/examples/console/index.html?service=${encodeURIComponent(svc.url)}`);
  return page;
}

async function connected(page) {
  await page.click('#connect');
  await page.waitForSelector('#status.ok');
  await page.waitForSelector(`#readers tr[data-reader="${SCR}"]`);
}

const row = (name) => `#readers tr[data-reader="${name}"]`;
const text = (page, sel) => page.textContent(sel);
async function shot(page, name) {
  await page.mouse.move(0, 0); // no button left under the pointer
  await page.screenshot({ path: path.join(shots, name), fullPage: true });
}

// The frames the page logged, as {dir, method of the request, ...frame}.
async function frames(page) {
  const items = await page.$$eval('#log li:not(.mark)', (lis) => lis.map((li) => [li.className, li.textContent]));
  const methods = new Map();
  return items.map(([dir, t]) => {
    const f = JSON.parse(t);
    if (dir === 'out') methods.set(f.id, f.method);
    return { dir, of: f.id ? methods.get(f.id) : f.type, ...f };
  });
}

test('readers listed live, attached by name, the card opened, mock answers marked as mock', async () => {
  const svc = await startMock();
  const other = await connect(svc.url);
  try {
    const page = await openConsole(svc);
    // Two clicks while connecting and one once connected: one socket.
    await page.evaluate(() => { document.getElementById('connect').click(); document.getElementById('connect').click(); });
    await page.waitForSelector('#status.ok');
    await page.click('#connect');
    assert.equal(await text(page, '#hint'), `already connected to ${svc.url}`);
    assert.equal((await svc.info()).clientCount, 2); // the page and `other`

    await page.waitForSelector(row(SCR));
    assert.deepEqual(await page.$$eval('#readers tbody tr', (trs) => trs.map((tr) => tr.dataset.reader)), MOCK_READERS);
    assert.equal(await text(page, '#mode'), 'mock service');

    // Cards put in from the page (mock only) and from another client: both show.
    await page.click(`${row(GEMALTO)} button.simulate`);
    await page.waitForFunction((sel) => document.querySelector(`${sel} td.card-state`)?.textContent === 'card', row(GEMALTO));
    assert.equal(await text(page, `${row(GEMALTO)} td.atr`), toHex(MOCK_ATR));
    assert.match(await text(page, '#readersNote'), new RegExp(`^CardInserted on ${GEMALTO} at `));
    assert.equal(await other.simulateCard(SCR, true), true);
    await page.waitForFunction((sel) => document.querySelector(`${sel} td.card-state`)?.textContent === 'card', row(SCR));

    // Attached by the name picked in the list; its card's status and ATR.
    await page.click(`${row(GEMALTO)} button.attach`);
    await page.waitForSelector('#reader.ok');
    assert.equal(await text(page, '#reader'), `left: ${GEMALTO}`);
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'card present, not open');
    assert.equal(await text(page, '#atr'), toHex(MOCK_ATR));
    assert.ok(await page.$(`${row(GEMALTO)}.attached`));

    // A call that fails shows the service's reason.
    assert.equal(await text(page, '#failure'), 'none');
    await page.click('#begin');
    await page.waitForSelector('#failure.bad');
    assert.equal(await text(page, '#failure'), 'BeginTransaction: No card connection on reader: left');

    await page.click('#open');
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'card open (T=1)');
    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('response').textContent === '61 00');
    assert.equal(await text(page, '#sw'), 'Response bytes still available (0)');
    assert.match(await text(page, '#responseNote'), /^mock answer/);
    for (const sel of ['#sw', '#cardState']) {
      assert.notEqual(await page.$eval(sel, (el) => getComputedStyle(el).color), GREEN, `${sel} is not green`);
    }

    // Taken out elsewhere: the attached reader's status follows.
    assert.equal(await other.simulateCard(GEMALTO, false), true);
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'open, but the card is gone');
    assert.equal(await other.simulateCard(GEMALTO, true), true);
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'card open (T=1)');

    await page.click('#encode');
    await page.waitForFunction(() => /completed \(Success\)$/.test(document.getElementById('job').textContent), null, { timeout: 5000 });
    const log = await frames(page);
    assert.ok(log.some((f) => f.dir === 'out' && f.method === 'AttachReader' && f.args[1] === GEMALTO));
    assert.ok(log.some((f) => f.dir === 'in' && f.type === 'CardInserted' && f.reader === SCR));
    await shot(page, 'console.png');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  } finally {
    other.close();
    await svc.stop();
  }
});

test('a running wait has a Cancel button, holds a Send visibly and ends when cancelled', async () => {
  const svc = await startMock();
  try {
    const page = await openConsole(svc);
    await connected(page);
    await page.click(`${row(ACS)} button.attach`);
    await page.waitForSelector('#reader.ok');
    assert.equal(await page.isVisible('#cancelWait'), false);
    // Mock waits end at once; this one is queued behind two card
    // reconnections (500 ms each in the service), so it is still running.
    await page.evaluate(() => {
      for (const id of ['reconnect', 'reconnect', 'waitIn', 'send']) document.getElementById(id).click();
    });
    assert.match(await text(page, '#wait'), /^waiting for a card on left \(up to 5000 ms\)…$/);
    assert.equal(await page.isVisible('#cancelWait'), true);
    assert.match(await text(page, '#sw'), /^queued behind the running wait/);
    assert.equal(await text(page, '#response'), '…');
    await shot(page, 'console-wait.png');
    await page.click('#cancelWait');
    await page.waitForFunction(() => document.getElementById('wait').textContent === 'wait cancelled');
    assert.equal(await page.isVisible('#cancelWait'), false);
    // The Send is answered once the requests ahead of it are.
    await page.waitForFunction(() => document.getElementById('response').textContent === '61 00');
    const log = await frames(page);
    const at = (pred) => log.findIndex(pred);
    const cancel = at((f) => f.dir === 'out' && f.method === 'CancelWait');
    const lastReconnect = log.map((f) => f.dir === 'in' && f.of === 'ReconnectToCard').lastIndexOf(true);
    assert.ok(cancel > lastReconnect, 'CancelWait went out once the wait was the request running');
    assert.ok(cancel < at((f) => f.dir === 'in' && f.of === 'WaitCardInsertion'));
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  } finally {
    await svc.stop();
  }
});

test('a service restart: reconnected with back-off, and what it invalidated is marked', async () => {
  let svc = await startMock();
  try {
    const page = await openConsole(svc);
    await connected(page);
    await page.click(`${row(GEMALTO)} button.simulate`);
    await page.waitForFunction((sel) => document.querySelector(`${sel} td.card-state`)?.textContent === 'card', row(GEMALTO));
    await page.click(`${row(GEMALTO)} button.attach`);
    await page.click('#open');
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'card open (T=1)');
    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('response').textContent === '61 00');

    await svc.stop();
    await page.waitForFunction(() => /^connection lost: reconnecting in/.test(document.getElementById('status').textContent));
    const lost = 'lost when the connection to the service closed';
    assert.equal(await text(page, '#reader'), `left (${GEMALTO}): ${lost}; attach it again`);
    assert.equal(await text(page, '#cardState'), 'unknown: card open (T=1) before the connection to the service closed');
    assert.equal(await text(page, '#responseNote'), 'answer from before the connection to the service closed');
    for (const sel of ['#reader', '#cardState', '#response', `${row(GEMALTO)}`]) {
      assert.ok(await page.$(`${sel}.stale`), `${sel} marked stale`);
    }
    for (const sel of ['#send', '#open', '#waitIn']) assert.equal(await page.isDisabled(sel), true, sel);
    // A few attempts fail while the service is down, each later than the last.
    await page.waitForFunction(() => /\(attempt 3\)$/.test(document.getElementById('status').textContent), null, { timeout: 5000 });

    svc = await startMock([], { port: svc.port });
    await page.waitForSelector('#status.ok', { timeout: 10000 });
    assert.equal(await text(page, '#status'), `reconnected to ${svc.url}: readers attached before must be attached again`);
    // Listed afresh from the new service (its mock cards start out empty),
    // while what the old one held stays marked.
    await page.waitForFunction((sel) => document.querySelector(sel) && !document.querySelector(sel).classList.contains('stale') &&
      document.querySelector(`${sel} td.card-state`).textContent === 'empty', row(GEMALTO));
    assert.ok(await page.$('#reader.stale'));
    assert.ok(await page.$('#response.stale'));
    assert.equal(await page.isDisabled('#send'), true);
    await shot(page, 'console-restart.png');
    assert.equal((await svc.info()).clientCount, 1);

    await page.click(`${row(GEMALTO)} button.attach`);
    await page.waitForSelector('#reader.ok');
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'no card in the reader');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  } finally {
    await svc.stop();
  }
});

test('opened as a file, the page says how to serve it', async () => {
  const page = await browser.newPage({ viewport: { width: 1180, height: 700 } });
  await page.goto(pathToFileURL(path.join(root, 'examples/console/index.html')).href);
  await page.waitForSelector('#served', { state: 'visible' });
  const banner = await text(page, '#served');
  assert.match(banner, /Open this page over HTTP from a loopback address/);
  assert.match(banner, /python3 -m http\.server --bind 127\.0\.0\.1 8000/);
  assert.match(banner, /http:\/\/127\.0\.0\.1:8000\/examples\/console\/index\.html/);
  assert.equal(await page.isVisible('#served .not-loaded-only'), false);
  await shot(page, 'console-file.png');
  await page.close();
});

test('a page served under another name is refused unless its origin is allowed', async () => {
  const plain = await startMock();
  const allowing = await startMock(['-allowed-origins', `http://console.test:${files.port}`]);
  try {
    const refused = await openConsole(plain, 'console.test');
    await refused.click('#connect');
    await refused.waitForSelector('#status.bad');
    assert.match(await text(refused, '#status'), /could not connect/);
    assert.match(await text(refused, '#hint'), /-allowed-origins http:\/\/console\.test:\d+$/);
    assert.match(plain.log(), /Failed to upgrade connection: websocket: request origin not allowed: "http:\/\/console\.test:\d+"/);
    const allowed = await openConsole(allowing, 'console.test');
    await connected(allowed);
    await allowed.click(`${row(ACS)} button.attach`);
    await allowed.waitForSelector('#reader.ok');
  } finally {
    await plain.stop();
    await allowing.stop();
  }
});
