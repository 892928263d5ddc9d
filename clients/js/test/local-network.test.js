// A page of a public web site reaches the programs of this device only once
// the user allowed it in the browser (Chromium's Local Network Access: the
// "loopback-network" permission), and a frame only when the page that
// embeds it lets it (allow="loopback-network"). The site is one of the
// test's own (site.js), made public for Chromium with
// --ip-address-space-overrides; the permission is left as a new profile has
// it, or granted through the DevTools protocol (Browser.grantPermissions).
// The service, in mock mode, admits the site's origins, so that whatever
// keeps the page out is the browser's: the client says so, and how to allow
// it, where it would have said that the service is not running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startMock, launchChromium, MOCK_READERS } from './service.js';
import { serveSites, sitesMissing } from './site.js';
import { fileLimit } from './limits.js';

fileLimit(180_000);

const TOP = 'cards.test';
const FRAME = 'frame.test';
const skip = sitesMissing();

// One attempt, with the client (connect, finding the service from port
// ?from) or the browser's API (createSmartCard, given its address ?service):
// what it gave, to window.outcome, and to the parent when in a frame.
const ATTEMPT = `<script type="module">
  import { connect, createSmartCard, closeSmartCard } from '/src/index.js';
  const q = new URLSearchParams(location.search);
  async function once() {
    if (q.get('api') === 'client') {
      const service = await connect({ find: { from: Number(q.get('from')), to: Number(q.get('from')) } });
      const names = (await service.listReaders()).map((r) => r.name);
      service.close();
      return { readers: names };
    }
    const manager = createSmartCard({ url: q.get('service') });
    try {
      return { readers: await (await manager.establishContext()).listReaders() };
    } finally {
      closeSmartCard(manager);
    }
  }
  once().catch((e) => ({ name: e.name, code: e.code, message: e.message })).then((outcome) => {
    window.outcome = outcome;
    if (parent !== window) parent.postMessage(outcome, '*');
  });
</script>`;

const HEAD = '<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,">';

let dir, site, svc, browser, cdp;
before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-lna-'));
  site = await serveSites(dir, [TOP, FRAME], {
    '/': `${HEAD}${ATTEMPT}`,
    // The page that embeds the attempt from the other site, allowed to reach
    // this device or not.
    '/embeds': (url) => `${HEAD}<script>
      addEventListener('message', (e) => { window.outcome = e.data; });
    </script><iframe ${url.searchParams.get('allow') === 'yes' ? 'allow="loopback-network" ' : ''}` +
      `src="https://${FRAME}:${url.port}/?${url.searchParams}"></iframe>`,
  });
  svc = await startMock(['-allowed-origins', [TOP, FRAME].map((h) => site.origin(h)).join(',')]);
  browser = await launchChromium([...site.chromiumArgs, `--ip-address-space-overrides=127.0.0.1:${site.port}=public`]);
  cdp = await browser.newBrowserCDPSession();
}, { timeout: 60000 });
after(async () => {
  await browser?.close();
  await svc?.stop();
  await site?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}, { timeout: 60000 });

// What an attempt gives in a profile of its own: the top page's, or the
// frame's in a page of the other site; the permission granted to the top
// page's origin or left as it is.
async function attempt({ api, frame, allow, grant }) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    if (grant) {
      const session = await context.newCDPSession(page);
      const { targetInfo } = await session.send('Target.getTargetInfo');
      await cdp.send('Browser.grantPermissions', { permissions: ['loopbackNetwork'], origin: site.origin(TOP),
        browserContextId: targetInfo.browserContextId });
    }
    const query = new URLSearchParams({ api, from: String(svc.port), service: svc.url, allow: allow ? 'yes' : 'no' });
    await page.goto(`${site.origin(TOP)}/${frame ? 'embeds' : ''}?${query}`);
    await page.waitForFunction(() => window.outcome !== undefined, null, { timeout: 20000 });
    return await page.evaluate(() => window.outcome);
  } finally {
    await context.close();
  }
}

const BLOCKED = `the browser kept this page from ${'URL'}: this site may not reach the programs of this device ` +
  '(the browser\'s permission "apps and services on this device", loopback-network, is set to block it); allow it ' +
  'in the site\'s settings (the icon left of the address) and try again';
const FRAMED = `the browser kept this page from ${'URL'}: a frame reaches the programs of this device only when ` +
  'the page that embeds it allows it, with allow="loopback-network" on its iframe element';

test('the browser\'s permission: asked and not given, told as the browser\'s; given, the page reaches the service', { skip, timeout: 120000 }, async () => {
  const cases = [
    ['the top page, the permission as a new profile has it', { frame: false, grant: false }, BLOCKED],
    ['the top page, the permission granted', { frame: false, grant: true }, null],
    ['a frame of another site that its page does not allow', { frame: true, allow: false, grant: false }, FRAMED],
    ['a frame allowed by its page, the permission granted', { frame: true, allow: true, grant: true }, null],
  ];
  for (const [what, where, refusal] of cases) {
    for (const api of ['client', 'smartcard']) {
      const message = refusal?.replace('URL', svc.url);
      const expected = !refusal ? { readers: MOCK_READERS }
        : api === 'client' ? { name: 'NotAllowedError', code: 'NOT_ALLOWED', message }
          : { name: 'NotAllowedError', code: 0, message: `establishContext: ${message}` };
      assert.deepEqual(await attempt({ api, ...where }), expected, `${what}, ${api}`);
    }
  }
});
