// Pages of an https site that nothing admits, in Chromium, before and after
// the user's answer: the site is one of the test's own (site.js), its name
// mapped to 127.0.0.1; the desktop a session bus of the test's own with the
// tests' notification service on it, which answers each question as the
// case says. A page reaches the service once the user allows its site,
// whether it names the service's address or finds it, and a page that finds
// it brings the question; a page the user denied is told so, and when the
// site is asked again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startMock, launchChromium, MOCK_READERS, until } from './service.js';
import { serveSites, sitesMissing, startDesktop } from './site.js';
import { fileLimit } from './limits.js';

fileLimit(180_000);

const HOST = 'cards.test';
const skip = sitesMissing({ desktop: true });

// A page that connects twice, with the client (connect) or the browser's
// API (navigator.smartCard's resource manager): to the address in ?service,
// else found from port ?from on; window.outcome is what each attempt gave.
const PAGE = `<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,">
<script type="module">
  import { connect, createSmartCard, closeSmartCard } from '/src/index.js';
  const q = new URLSearchParams(location.search);
  const url = q.get('service') ?? undefined;
  const find = { from: Number(q.get('from')), to: Number(q.get('from')) + 9 };
  async function once() {
    if (q.get('api') === 'client') {
      const service = await connect(url, { find });
      const names = (await service.listReaders()).map((r) => r.name);
      service.close();
      return { readers: names };
    }
    const manager = createSmartCard({ url, find });
    try {
      return { readers: await (await manager.establishContext()).listReaders() };
    } finally {
      closeSmartCard(manager);
    }
  }
  window.outcome = (async () => {
    const seen = [];
    for (let i = 0; i < 2; i++) seen.push(await once().catch((e) => ({ name: e.name, code: e.code, message: e.message })));
    return seen;
  })();
</script>`;

let dir, site, browser;
before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-consent-'));
  site = await serveSites(dir, [HOST], { '/': PAGE });
  browser = await launchChromium(site.chromiumArgs);
}, { timeout: 60000 });
after(async () => {
  await browser?.close();
  await site?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}, { timeout: 60000 });

// What the page's two attempts gave against a service on a desktop that
// answers with action, and the service and the desktop.
async function attempts(action, query) {
  const desktop = await startDesktop(path.join(dir, `desktop-${action}-${Math.random()}`), action);
  let svc;
  try {
    svc = await startMock([], { env: desktop.env });
    const page = await browser.newPage();
    try {
      const params = new URLSearchParams(query(svc));
      await page.goto(`${site.origin(HOST)}/?${params}`);
      return { seen: await page.evaluate(() => window.outcome), svc, questions: desktop.questions() };
    } finally {
      await page.close();
    }
  } finally {
    await svc?.stop();
    await desktop.stop();
  }
}

const asked = (questions) => questions.split('\n').filter((l) => l === 'Allow a web page to use your smart cards?').length;

test('a page of an https site reaches the service once the user allows it, by its address or found', { skip, timeout: 60000 }, async () => {
  const origin = site.origin(HOST);
  for (const [api, how] of [['client', 'address'], ['smartcard', 'address'], ['client', 'found'], ['smartcard', 'found']]) {
    const { seen, svc, questions } = await attempts('session',
      (s) => (how === 'address' ? { api, service: s.url } : { api, from: String(s.port) }));
    assert.deepEqual(seen, [{ readers: MOCK_READERS }, { readers: MOCK_READERS }], `${api}, ${how}`);
    // The user was asked once, about the origin as the browser sent it.
    assert.equal(asked(questions), 1, `${api}, ${how}: ${questions}`);
    assert.match(questions, new RegExp(`^The site ${origin.replaceAll('.', '\\.')} asks to use the smart-card readers`, 'm'));
    assert.match(svc.log(), new RegExp(`Origin "${origin}": allowed by the user for this session`));
  }
});

test('a page the user denied is told so, when its site is asked again and how to allow it; asked once', { skip, timeout: 60000 }, async () => {
  const origin = site.origin(HOST);
  const denial = (url) => `${url} refused this page: the user denied ${origin} the smart-card readers of this ` +
    'device when Corvane asked; Corvane asks again when a page of the site connects after 10 minutes, and ' +
    `\`corvane origins allow ${origin}\` on this device allows it at once`;
  for (const [api, how] of [['client', 'address'], ['smartcard', 'found']]) {
    const { seen, svc, questions } = await attempts('deny',
      (s) => (how === 'address' ? { api, service: s.url } : { api, from: String(s.port) }));
    const expected = api === 'client' ? { name: 'NotAllowedError', code: 'NOT_ALLOWED', message: denial(svc.url) }
      : { name: 'NotAllowedError', code: 0, message: `establishContext: ${denial(svc.url)}` };
    assert.deepEqual(seen, [expected, expected], `${api}, ${how}`);
    assert.equal(asked(questions), 1, `${api}, ${how}: asked again within the hold`);
    assert.match(svc.log(), new RegExp(`Origin "${origin}": denied by the user, not asked again for 600 s`));
  }
});

test('a page of an https site with no desktop to ask is refused, and told how to allow its site', { skip, timeout: 60000 }, async () => {
  const origin = site.origin(HOST);
  const svc = await startMock(); // the tests' services have no session bus
  const page = await browser.newPage();
  try {
    await page.goto(`${site.origin(HOST)}/?${new URLSearchParams({ api: 'client', service: svc.url })}`);
    const [first] = await page.evaluate(() => window.outcome);
    assert.deepEqual(first, { name: 'CorvaneError', code: 'CONNECT_FAILED', message: `${svc.url} refused the ` +
      `connection: the service did not admit this page's origin ${origin}: the user did not allow it when asked, ` +
      'or could not be asked (no desktop to ask on, or as many questions open as may be); to admit it, ' +
      `\`corvane origins allow ${origin}\` on this device, or start the service with -allowed-origins ${origin}` });
    await until(() => svc.log().includes(`request origin not allowed: "${origin}" (no session bus (`), 'the refusal');
  } finally {
    await page.close();
    await svc.stop();
  }
});

// A program that speaks for a site (options.origin) gets the page's answer.
test('a Node client that sends the origin of a site the user denied is told so', { skip, timeout: 60000 }, async () => {
  const { connect } = await import('../src/index.js');
  const WsPackage = (await import('ws')).default;
  const desktop = await startDesktop(path.join(dir, 'desktop-node'), 'deny');
  const svc = await startMock([], { env: desktop.env }).catch(async (e) => { await desktop.stop(); throw e; });
  const site = 'https://cards.example.com';
  try {
    for (let i = 0; i < 2; i++) {
      await assert.rejects(connect(svc.url, { WebSocket: WsPackage, origin: site }), {
        name: 'NotAllowedError', code: 'NOT_ALLOWED', message: `${svc.url} refused this page: the user denied ${site} ` +
          'the smart-card readers of this device when Corvane asked; Corvane asks again when a page of the site ' +
          `connects after 10 minutes, and \`corvane origins allow ${site}\` on this device allows it at once` });
    }
    assert.equal(asked(desktop.questions()), 1);
  } finally {
    await svc.stop();
    await desktop.stop();
  }
});
