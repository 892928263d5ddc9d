// The scenarios of smartcard-scenarios.js in headless Firefox ESR (Debian's
// firefox-esr), as smartcard-chromium.test.js runs them in Chromium: a page
// that loads the polyfill by its path, against the real service binary, on
// each stack a scenario names (real mode with a pcscd of the test's own and
// its two vpcd readers, mock mode on a card script). No driver: the page
// asks the test's HTTP server which scenario to run and on which stack,
// reaches that stack's lab (the virtual cards, the spare pcscd, the script's
// cards) through it, reports how the scenario went, and loads itself again
// for the next one, so that its contexts close with it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { pcscdMissing } from './pcscd.js';
import { root } from './service.js';
import { serveFiles } from './http.js';
import { LABS, scenarios } from './smartcard-scenarios.js';
import { startLab } from './smartcard-lab.js';
import { fileLimit, started, stopChild } from './limits.js';

fileLimit(300_000);

function firefoxPath() {
  if (process.env.FIREFOX) return process.env.FIREFOX;
  try {
    return execFileSync('sh', ['-c', 'command -v firefox-esr || command -v firefox']).toString().trim() || null;
  } catch {
    return null;
  }
}

const firefox = firefoxPath();
const skip = firefox ? false : 'firefox-esr is needed on PATH (or FIREFOX)';
const skipOf = { pcscd: pcscdMissing() ?? false, 'card script': false };

const PAGE = `<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,"><title>lab</title>
<script type="module">
  import '/clients/js/src/polyfill.js';
  import { makeLab, recordFrames, scenarios } from '/clients/js/test/smartcard-scenarios.js';
  const post = async (where, body) => (await fetch(where, { method: 'POST', body: JSON.stringify(body) })).json();
  const { title, lab, url } = await post('/lab/next', {});
  globalThis.CORVANE_URL = url;
  const frames = recordFrames(globalThis.WebSocket);
  globalThis.WebSocket = frames.WebSocket;
  const call = async (op, ...args) => {
    const answer = await post('/lab/call', { lab, op, args });
    if (answer && 'error' in answer) throw new Error(answer.error);
    return answer.value;
  };
  let outcome;
  try {
    await scenarios.find((s) => s.title === title).run(makeLab(call, frames));
    outcome = { ok: true };
  } catch (e) {
    outcome = { ok: false, error: \`\${e?.name}: \${e?.message}\\n\${e?.stack ?? ''}\` };
  }
  await post('/lab/result', { title, ...outcome });
  location.reload();
</script>`;

// Preferences of a profile that reaches nothing but the test's own server.
const PREFS = {
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.aboutwelcome.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'app.update.auto': false,
  'app.normandy.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'extensions.update.enabled': false,
  'browser.newtabpage.enabled': false,
};

describe('navigator.smartCard in Firefox', { skip, timeout: 240000 }, () => {
  const labs = {}; // each stack that runs, by name
  let files, browser, profile;
  // The scenario the page asks for next, and how the one it ran went.
  const waiting = [];
  let handOut = null;
  let reported = null;
  before(async () => {
    for (const kind of LABS) if (!skipOf[kind]) labs[kind] = await startLab(kind);
    files = await serveFiles(root, { '/firefox-lab.html': PAGE }, {
      '/lab/next': () => new Promise((resolve) => {
        const give = ({ title, lab }) => resolve({ title, lab, url: labs[lab].svc.url });
        if (waiting.length) give(waiting.shift());
        else handOut = give;
      }),
      '/lab/call': async ({ lab, op, args }) => ({ value: await labs[lab].calls(op, ...args) }),
      '/lab/result': (outcome) => { reported?.(outcome); return true; },
    });
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-firefox-'));
    fs.writeFileSync(path.join(profile, 'user.js'),
      Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    browser = started(spawn(firefox, ['--headless', '--no-remote', '--profile', profile,
      `${files.origin}/firefox-lab.html`], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' } }));
    browser.log = '';
    browser.stderr.on('data', (d) => { browser.log += d; });
  }, { timeout: 60000 });
  after(async () => {
    await stopChild(browser, 'SIGTERM');
    await files?.close();
    for (const setup of Object.values(labs)) await setup.stop();
    if (profile) fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }, { timeout: 60000 });

  async function inFirefox(title, lab) {
    const outcome = new Promise((resolve) => { reported = resolve; });
    if (handOut) {
      const give = handOut;
      handOut = null;
      give({ title, lab });
    } else {
      waiting.push({ title, lab });
    }
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no report from Firefox in 50 s: ${browser.log.slice(-2000)}`)), 50000);
    });
    try {
      const { ok, error } = await Promise.race([outcome, limit]);
      assert.ok(ok, error);
    } finally {
      clearTimeout(timer);
      await labs[lab].calls.stop();
    }
  }

  for (const kind of LABS) {
    describe(`on ${kind}`, { skip: skipOf[kind] }, () => {
      for (const { title, labs: on } of scenarios) {
        if (on.includes(kind)) test(title, { timeout: 60000 }, () => inFirefox(title, kind));
      }
    });
  }
});
