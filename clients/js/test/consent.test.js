// A page of an https site, in Chromium, reaching the service once the user
// allowed it: the site's certificate is one the test makes (openssl) and
// Chromium is told to trust, its name mapped to 127.0.0.1; the desktop is a
// session bus of the test's own (dbus-daemon) with the tests' notification
// service on it (fake_notifications, built beside the binary), which answers
// "Allow for this session".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { startMock, launchChromium, packageDir, binary, MOCK_READERS, until } from './service.js';
import { fileLimit, started, stopChild } from './limits.js';

fileLimit(180_000);

const fakeDesktop = path.join(path.dirname(binary), 'support/fake_notifications');
const HOST = 'cards.test';

function have(cmd) {
  try { execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }); return true; } catch { return false; }
}
const missing = [!have('dbus-daemon') && 'dbus-daemon', !have('openssl') && 'openssl',
  !fs.existsSync(fakeDesktop) && fakeDesktop].filter(Boolean);

// A program of the test's, with its output kept; ended by its pid.
function run(cmd, args, env = {}) {
  const child = started(spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } }));
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  return child;
}
const end = (child) => stopChild(child, 'SIGTERM');

let dir, bus, desktop, site, browser, spki;
before(async () => {
  if (missing.length) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-consent-'));
  // The site's certificate, and the hash of its key that Chromium is told to trust.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${dir}/key.pem`, '-out', `${dir}/cert.pem`, '-days', '1', '-subj', `/CN=${HOST}`,
    '-addext', `subjectAltName=DNS:${HOST}`], { stdio: 'ignore' });
  spki = execFileSync('sh', ['-c', `openssl x509 -in "${dir}/cert.pem" -pubkey -noout | ` +
    'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']).toString().trim();

  fs.writeFileSync(`${dir}/bus.conf`, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  bus = run('dbus-daemon', [`--config-file=${dir}/bus.conf`, '--nofork', '--print-address=1']);
  await until(() => bus.out.includes(`unix:path=${dir}/bus`), 'the session bus');
  desktop = run(fakeDesktop, [`unix:path=${dir}/bus`, 'session']);
  await until(() => desktop.out.includes('ready\n'), 'the notification service');

  // The site: a page that connects with the client, and the client itself.
  const page = `<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,">
<script type="module">
  import { connect } from '/src/index.js';
  window.outcome = (async () => {
    const service = await connect(new URLSearchParams(location.search).get('service'));
    const names = (await service.listReaders()).map((r) => r.name);
    service.close();
    return names;
  })().catch((e) => ({ failed: String(e.message ?? e) }));
</script>`;
  const sources = Object.fromEntries(fs.readdirSync(path.join(packageDir, 'src'))
    .filter((f) => f.endsWith('.js')).map((f) => [`/src/${f}`, fs.readFileSync(path.join(packageDir, 'src', f))]));
  site = https.createServer({ key: fs.readFileSync(`${dir}/key.pem`), cert: fs.readFileSync(`${dir}/cert.pem`) },
    (req, res) => {
      const p = new URL(req.url, 'https://x').pathname;
      if (p === '/') res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(page);
      else if (sources[p]) res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(sources[p]);
      else res.writeHead(404).end();
    });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  browser = await launchChromium([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${spki}`]);
});
after(async () => {
  await browser?.close();
  await new Promise((r) => (site ? site.close(r) : r()));
  await end(desktop);
  await end(bus);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a page of an https site reaches the service once the user allows it', { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: 60000 }, async () => {
  const origin = `https://${HOST}:${site.address().port}`;
  const env = { XDG_CONFIG_HOME: `${dir}/config`, DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/bus` };
  const svc = await startMock([], { env });
  const refused = await startMock([], { env: { XDG_CONFIG_HOME: `${dir}/config2` } });
  try {
    const page = await browser.newPage();
    await page.goto(`${origin}/?service=${encodeURIComponent(svc.url)}`);
    assert.deepEqual(await page.evaluate(() => window.outcome), MOCK_READERS);
    // The user was asked once, about the origin as the browser sent it.
    await until(() => desktop.out.includes('Allow a web page to use your smart cards?\n'), 'the question');
    assert.match(desktop.out, new RegExp(`^The site ${origin.replaceAll('.', '\\.')} asks to use the smart-card readers`, 'm'));
    assert.match(svc.log(), new RegExp(`Origin "${origin}": allowed by the user for this session`));

    // The same page against a service with no desktop to ask: refused, as before.
    await page.goto(`${origin}/?service=${encodeURIComponent(refused.url)}`);
    const outcome = await page.evaluate(() => window.outcome);
    assert.ok(outcome.failed, `admitted: ${JSON.stringify(outcome)}`);
    await until(() => refused.log().includes(`request origin not allowed: "${origin}" (no session bus (`), 'the refusal');
    await page.close();
  } finally {
    await svc.stop();
    await refused.stop();
  }
});
