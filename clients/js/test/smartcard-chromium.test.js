// The scenarios of smartcard-scenarios.js in headless Chromium: a page that
// loads the polyfill by its path, against the real service binary in real
// mode and a pcscd of the test's own with two vpcd readers, as
// smartcard.test.js runs them in Node. The page's own WebSocket carries each
// context; the virtual cards and the spare pcscd are reached from the page
// through page.exposeFunction. One page a scenario: its contexts close with it.
import { test, describe, before, after } from 'node:test';

import { pcscdMissing } from './pcscd.js';
import { chromiumPath, launchChromium, root } from './service.js';
import { serveFiles } from './http.js';
import { scenarios } from './smartcard-scenarios.js';
import { startLab } from './smartcard-lab.js';
import { fileLimit } from './limits.js';

fileLimit(300_000);

const PAGE = '<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,"><title>lab</title>' +
  '<script type="module" src="/clients/js/src/polyfill.js"></script>';

const skip = pcscdMissing() ?? (chromiumPath() ? false : 'chromium is needed on PATH (or CHROMIUM)');

describe('navigator.smartCard on pcscd, in Chromium', { skip, timeout: 180000 }, () => {
  let setup, files, browser;
  before(async () => {
    setup = await startLab();
    files = await serveFiles(root, { '/smartcard-lab.html': PAGE });
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await files?.close();
    await setup?.stop();
  });

  async function inPage(title) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    try {
      await page.exposeFunction('corvaneLab', setup.calls);
      await page.addInitScript((url) => { globalThis.CORVANE_URL = url; }, setup.svc.url);
      await page.goto(`${files.origin}/smartcard-lab.html`);
      await page.evaluate(async (name) => {
        const { makeLab, recordFrames, scenarios: all } = await import('/clients/js/test/smartcard-scenarios.js');
        if (!navigator.smartCard) throw new Error('the polyfill defined no navigator.smartCard');
        const frames = recordFrames(globalThis.WebSocket);
        globalThis.WebSocket = frames.WebSocket;
        await all.find((s) => s.title === name).run(makeLab(globalThis.corvaneLab, frames));
      }, title);
    } finally {
      await page.close();
      await setup.calls.stop();
    }
    if (errors.length) throw new Error(`the page threw: ${errors.join('; ')}`);
  }

  for (const { title } of scenarios) test(title, { timeout: 60000 }, () => inPage(title));
});
