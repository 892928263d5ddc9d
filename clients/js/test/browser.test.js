// The console page (examples/console) in Chromium, driven by playwright-core,
// against the service in mock mode. Screenshots go to out/ (CONSOLE_SHOTS
// names another folder: docs/ for the ones the README shows).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { connect, toHex } from '../src/index.js';
import { startMock, launchChromium, root, freePort, MOCK_READERS, MOCK_ATR, until } from './service.js';
import { serveFiles } from './http.js';
import { fileLimit } from './limits.js';

fileLimit(300_000);

const [ACS, GEMALTO, SCR] = MOCK_READERS;
const shots = path.resolve(root, process.env.CONSOLE_SHOTS ?? 'out');
const GREEN = 'rgb(27, 127, 59)';

let files, browser;
before(async () => {
  files = await serveFiles(root, { '/blank.html': '<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,">' });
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
  page.consoleErrors = [];
  page.on('pageerror', (e) => page.pageErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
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

test('readers listed live, attached by name, the card opened, mock answers marked as mock', { timeout: 60000 }, async () => {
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
    assert.equal(await text(page, '#sw'), 'Response bytes still available (256 or more)');
    assert.match(await text(page, '#responseNote'), /^mock answer/);
    for (const sel of ['#sw', '#cardState']) {
      assert.notEqual(await page.$eval(sel, (el) => getComputedStyle(el).color), GREEN, `${sel} is not green`);
    }
    // An input that is not hex: refused, and the answer to the last command goes.
    await page.fill('#apdu', '00 A4 04 0');
    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('response').textContent === '–');
    assert.equal(await text(page, '#sw'), 'not a hex byte string: "00 A4 04 0"');
    assert.equal(await page.isVisible('#responseNote'), false);
    await page.fill('#apdu', '00 A4 04 00 00');
    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('response').textContent === '61 00');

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
    // Nothing the page does on its way puts an error in its console (a
    // cross-origin /info would).
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  } finally {
    other.close();
    await svc.stop();
  }
});

test('a running wait has a Cancel button, holds a Send visibly and ends when cancelled', { timeout: 60000 }, async () => {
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

test('a service restart: the end shown, reconnected with back-off, the reader attached again', { timeout: 60000 }, async () => {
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
    assert.equal(await text(page, '#reader'), `left (${GEMALTO}): ${lost}`);
    assert.equal(await text(page, '#cardState'), 'unknown: card open (T=1) before the connection to the service closed');
    assert.equal(await text(page, '#responseNote'), 'answer from before the connection to the service closed');
    for (const sel of ['#reader', '#cardState', '#response', `${row(GEMALTO)}`]) {
      assert.ok(await page.$(`${sel}.stale`), `${sel} marked stale`);
    }
    for (const sel of ['#send', '#open', '#waitIn']) assert.equal(await page.isDisabled(sel), true, sel);
    // A few attempts fail while the service is down, each later than the
    // last, and the page says why the last one did.
    await page.waitForFunction(() => /\(attempt 3\)$/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
    assert.equal(await text(page, '#hint'), `last attempt: Corvane is not running on ${svc.url}: nothing accepts ` +
      `connections on 127.0.0.1:${svc.port}`);
    assert.ok((await page.$$eval('#log li.mark', (lis) => lis.map((li) => li.textContent)))
      .some((t) => t.startsWith('the connection closed (code 1006) at ')));

    svc = await startMock([], { port: svc.port });
    await page.waitForSelector('#status.ok', { timeout: 10000 });
    assert.equal(await text(page, '#status'), `reconnected to ${svc.url}: attached again left`);
    // The reader is attached again under its alias; the card, opened on the
    // old connection, is not, and the new mock service's reader is empty.
    await page.waitForSelector('#reader.ok');
    assert.equal(await text(page, '#reader'), `left: ${GEMALTO}`);
    assert.equal(await text(page, '#cardNote'), 'the card was closed with the old connection: open it again');
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'no card in the reader');
    await page.waitForFunction((sel) => document.querySelector(sel) && !document.querySelector(sel).classList.contains('stale') &&
      document.querySelector(`${sel} td.card-state`).textContent === 'empty', row(GEMALTO));
    assert.ok(await page.$(`${row(GEMALTO)}.attached`));
    assert.ok(await page.$('#response.stale'), 'the answer from before stays marked');
    assert.equal(await page.isDisabled('#send'), false);
    await shot(page, 'console-restart.png');
    assert.equal((await svc.info()).clientCount, 1);
    const log = await frames(page);
    const reattach = log.filter((f) => f.dir === 'out' && ['AttachReader', 'WatchReaders'].includes(f.method)).slice(-2);
    assert.deepEqual(reattach.map((f) => [f.method, ...f.args]), [['AttachReader', 'left', GEMALTO], ['WatchReaders', true]]);

    // Watching goes on: a card put in shows in the list.
    await page.click(`${row(GEMALTO)} button.simulate`);
    await page.waitForFunction(() => document.getElementById('cardState').textContent === 'card present, not open');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  } finally {
    await svc.stop();
  }
});

test('a first connection to a service not running yet is tried again until it comes', { timeout: 60000 }, async () => {
  const port = await freePort();
  const url = `ws://127.0.0.1:${port}/ws`;
  const page = await openConsole({ url });
  let svc;
  try {
    await page.click('#connect');
    await page.waitForFunction(() => /\(attempt 2\)$/.test(document.getElementById('status').textContent));
    assert.match(await text(page, '#status'), new RegExp(`^Corvane is not running on ${url}: nothing accepts ` +
      `connections on 127\\.0\\.0\\.1:${port}; trying again in \\d\\.\\d+ s \\(attempt 2\\)$`));
    svc = await startMock([], { port });
    await page.waitForSelector('#status.ok', { timeout: 10000 });
    assert.equal(await text(page, '#status'), `connected to ${url}`);
    await page.waitForSelector(row(SCR));
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  } finally {
    await svc?.stop();
  }
});

test('opened as a file, the page says how to serve it', { timeout: 60000 }, async () => {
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

test('a page served under another name is refused unless its origin is allowed', { timeout: 60000 }, async () => {
  const plain = await startMock();
  const allowing = await startMock(['-allowed-origins', `http://console.test:${files.port}`]);
  try {
    const refused = await openConsole(plain, 'console.test');
    await refused.click('#connect');
    await refused.waitForSelector('#status.bad');
    const origin = `http://console.test:${files.port}`;
    assert.equal(await text(refused, '#status'), `${plain.url} refused the connection: the service does not admit ` +
      `this page's origin ${origin}; start it with -allowed-origins ${origin} to admit it`);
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

// Looking for the service from a port where nothing listens, a page tries
// that port alone: its console shows the one failed request the browser
// writes there; finding it, nothing.
test('a page that finds the service, or finds none, puts at most one line in its console', { timeout: 60000 }, async () => {
  const from = await freePort();
  const page = await browser.newPage();
  const lines = [];
  page.on('console', (m) => { if (m.type() === 'error') lines.push({ text: m.text(), url: m.location().url }); });
  const find = (api) => page.evaluate(async ([which, start]) => {
    const { connect, createSmartCard, closeSmartCard } = await import('/clients/js/src/index.js');
    const find = { from: start, to: start + 99 };
    try {
      if (which === 'client') {
        (await connect({ find })).close();
      } else {
        const manager = createSmartCard({ find });
        try {
          await manager.establishContext();
        } finally {
          closeSmartCard(manager);
        }
      }
      return 'found';
    } catch (e) {
      return `${e.name}${e.responseCode ? ` (${e.responseCode})` : ''}: ${e.message}`;
    }
  }, [api, from]);
  let svc;
  try {
    await page.goto(`http://127.0.0.1:${files.port}/blank.html`);
    const none = `no Corvane service answers on 127.0.0.1: nothing accepts connections on port ${from}, where a ` +
      'service that picks its own port would be';
    for (const [api, expected] of [['client', `CorvaneError: ${none}`],
      ['smartcard', `SmartCardError (no-service): establishContext: ${none}`]]) {
      lines.length = 0;
      assert.equal(await find(api), expected, api);
      assert.deepEqual(lines, [{ text: 'Failed to load resource: net::ERR_CONNECTION_REFUSED',
        url: `http://127.0.0.1:${from}/health` }], api);
    }
    svc = await startMock([], { port: from });
    for (const api of ['client', 'smartcard']) {
      lines.length = 0;
      assert.equal(await find(api), 'found', api);
      assert.deepEqual(lines, [], api);
    }
  } finally {
    await page.close();
    await svc?.stop();
  }
});

test('in a page: a refused origin, a token, a service that is not running and another program, told apart', { timeout: 60000 }, async () => {
  const plain = await startMock();
  const guarded = await startMock(['-token', 't0k']);
  const allowing = await startMock(['-token', 't0k', '-allowed-origins', `http://console.test:${files.port}`]);
  const idle = `ws://127.0.0.1:${await freePort()}/ws`;
  const tabs = {};
  try {
    for (const host of ['127.0.0.1', 'console.test']) {
      tabs[host] = await browser.newPage();
      await tabs[host].goto(`http://${host}:${files.port}/blank.html`);
    }
    // A page whose origin is "null": a sandboxed frame.
    tabs.null = await browser.newPage();
    await tabs.null.goto(`http://127.0.0.1:${files.port}/blank.html`);
    await tabs.null.evaluate(() => new Promise((resolve) => {
      const frame = Object.assign(document.createElement('iframe'), { sandbox: 'allow-scripts', srcdoc: '<p>sandboxed</p>' });
      frame.onload = resolve;
      document.body.append(frame);
    }));
    const where = (host) => (host === 'null' ? tabs.null.frames()[1] : tabs[host]);
    const attempt = (host, url) => where(host).evaluate(async ([u, client]) => {
      const { connect } = await import(client);
      try {
        (await connect(u)).close();
        return { opened: true };
      } catch (e) {
        return { code: e.code, status: e.status ?? null, message: e.message };
      }
    }, [url, `http://127.0.0.1:${files.port}/clients/js/src/index.js`]);
    const notRunning = { code: 'CONNECT_FAILED', status: 0,
      message: `Corvane is not running on ${idle}: nothing accepts connections on ${new URL(idle).host}` };
    const refusedOrigin = (origin) => ({ code: 'CONNECT_FAILED', status: null, message: `${plain.url} refused the ` +
      `connection: the service does not admit this page's origin ${origin}; start it with -allowed-origins ${origin} ` +
      'to admit it' });
    const admittedButRefused = (url, origin) => ({ code: 'CONNECT_FAILED', status: null, message: `${url} refused ` +
      `the connection, though the service admits this page's origin ${origin}: it was started with -token, which a ` +
      'page cannot send, or this origin holds as many sessions as one origin may' });
    const other = `http://console.test:${files.port}`;
    const loopback = `http://127.0.0.1:${files.port}`;
    const cases = [
      ['console.test', plain.url, refusedOrigin(other)],
      ['console.test', idle, notRunning],
      ['console.test', allowing.url, admittedButRefused(allowing.url, other)],
      ['127.0.0.1', guarded.url, admittedButRefused(guarded.url, loopback)],
      ['127.0.0.1', idle, notRunning],
      ['127.0.0.1', plain.url, { opened: true }],
      ['null', plain.url, { code: 'CONNECT_FAILED', status: null, message: `${plain.url} refused the connection: a ` +
        'page whose origin is null (opened from a file, a data: address or a sandboxed frame) is never admitted: ' +
        'serve it over https, or from a loopback address such as http://127.0.0.1:8000' }],
      // The pages' own server, which answers as no service does.
      ['127.0.0.1', `ws://127.0.0.1:${files.port}/ws`, { code: 'CONNECT_FAILED', status: null, message: `ws://127.0.0.1:` +
        `${files.port}/ws refused the connection: what answers on 127.0.0.1:${files.port} is not the service, which ` +
        'admits every page of this device: is this the service\'s address? Its WebSocket is at /ws' }],
    ];
    for (const [host, url, expected] of cases) {
      assert.deepEqual(await attempt(host, url), expected, `${host} -> ${url}`);
    }
    assert.match(plain.log(), /request origin not allowed: "http:\/\/console\.test:\d+"/);
  } finally {
    for (const t of Object.values(tabs)) await t.close();
    await Promise.all([plain, guarded, allowing].map((s) => s.stop()));
  }
});
