// The console page in a real browser (Debian's chromium driven by
// playwright-core) against the service in mock mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { startMock, freePort } from './service.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch {}
  }
  return null;
}

let server, port, browser;
before(async () => {
  port = await freePort();
  server = http.createServer((req, res) => {
    const file = path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const exe = chromiumPath();
  assert.ok(exe, 'chromium is needed on PATH (or CHROMIUM)');
  browser = await chromium.launch({
    executablePath: exe,
    args: ['--host-resolver-rules=MAP console.test 127.0.0.1', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
});
after(async () => {
  await browser?.close();
  server?.close();
});

async function openConsole(host, svc) {
  const page = await browser.newPage();
  await page.goto(`http://${host}:${port}/examples/console/index.html?service=${encodeURIComponent(svc.url)}`);
  await page.click('#connect');
  return page;
}

test('a loopback page attaches a reader, sends an APDU and runs a job', async () => {
  const svc = await startMock();
  try {
    const page = await openConsole('127.0.0.1', svc);
    await page.waitForSelector('#status.ok');
    await page.click('#attach');
    await page.waitForSelector('#reader.ok');
    await page.click('#open');
    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('response').textContent === '61 00');
    assert.equal(await page.textContent('#sw'), 'Response bytes still available (0)');
    await page.click('#encode');
    await page.waitForSelector('#job.ok', { timeout: 5000 });
    assert.match(await page.textContent('#job'), /^proc_T1_\d+: completed \(Success\)$/);
    const frames = await page.$$eval('#log li', (lis) => lis.map((l) => `${l.className} ${l.textContent}`));
    assert.ok(frames.some((f) => f.startsWith('out {"id":') && f.includes('"SendRawCmd"')));
    assert.ok(frames.some((f) => f.startsWith('in {"processId":') && f.includes('ProcessCompleted')));
    fs.mkdirSync(path.join(root, 'out'), { recursive: true });
    await page.screenshot({ path: path.join(root, 'out', 'console.png'), fullPage: true });
    await page.close();
  } finally {
    await svc.stop();
  }
});

test('a page served under another name is refused unless its origin is allowed', async () => {
  const plain = await startMock();
  const allowing = await startMock(['-allowed-origins', `http://console.test:${port}`]);
  try {
    const refused = await openConsole('console.test', plain);
    await refused.waitForSelector('#status.bad');
    assert.match(await refused.textContent('#status'), /could not connect/);
    assert.match(plain.log(), /Failed to upgrade connection: websocket: request origin not allowed: "http:\/\/console\.test:\d+"/);
    const allowed = await openConsole('console.test', allowing);
    await allowed.waitForSelector('#status.ok');
    await allowed.click('#attach');
    await allowed.waitForSelector('#reader.ok');
  } finally {
    await plain.stop();
    await allowing.stop();
  }
});
