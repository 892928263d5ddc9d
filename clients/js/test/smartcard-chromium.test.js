// The scenarios of smartcard-scenarios.js in headless Chromium: a page that
// loads the polyfill by its path, against the real service binary, on each
// stack a scenario names (real mode with a pcscd of the test's own and its
// two vpcd readers, mock mode on a card script), as smartcard.test.js runs
// them in Node. The page's own WebSocket carries each context; the lab (the
// virtual cards, the spare pcscd, the script's cards) is reached from the
// page through page.exposeFunction. One page a scenario: its contexts close
// with it.
import { test, describe, before, after } from 'node:test';

import { pcscdMissing } from './pcscd.js';
import { chromiumPath, launchChromium, root } from './service.js';
import { serveFiles } from './http.js';
import { LABS, scenarios } from './smartcard-scenarios.js';
import { startLab } from './smartcard-lab.js';
import { fileLimit } from './limits.js';

fileLimit(300_000);

const PAGE = '<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,"><title>lab</title>' +
  '<script type="module" src="/clients/js/src/polyfill.js"></script>';

const noChromium = chromiumPath() ? false : 'chromium is needed on PATH (or CHROMIUM)';
const skipOf = { pcscd: pcscdMissing() ?? false, 'card script': false };

describe('navigator.smartCard in Chromium', { skip: noChromium, timeout: 240000 }, () => {
  let files, browser;
  before(async () => {
    files = await serveFiles(root, { '/smartcard-lab.html': PAGE });
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await files?.close();
  });

  async function inPage(setup, title) {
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

  for (const kind of LABS) {
    describe(`on ${kind}`, { skip: skipOf[kind] }, () => {
      let setup;
      before(async () => { setup = await startLab(kind); });
      after(async () => { await setup?.stop(); });
      for (const { title, labs } of scenarios) {
        if (labs.includes(kind)) test(title, { timeout: 60000 }, () => inPage(setup, title));
      }
    });
  }
});
