// The page's test: the project folder served on 127.0.0.1, a page that runs
// readCard() in headless Chromium (Debian's, or CHROMIUM) and posts what it
// read to the test's server. Corvane runs beside it on a card script, on
// port 5200, where the client finds it by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript' };

// The page of the test: readCard(), its outcome posted back.
const PAGE = `<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,">
<script type="module" src="/node_modules/@corvane/client/src/polyfill.js"></script>
<script type="module">
  import { readCard } from '/app.js';
  const outcome = await readCard().catch((e) => ({ error: \`\${e.name}: \${e.message}\` }));
  await fetch('/report', { method: 'POST', body: JSON.stringify(outcome) });
</script>`;

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
}

test('the page reads the payment card', { timeout: 60000 }, async () => {
  let report;
  const reported = new Promise((resolve) => { report = resolve; });
  const server = http.createServer((req, res) => {
    const where = new URL(req.url, 'http://x').pathname;
    if (req.method === 'POST' && where === '/report') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.end(); report(JSON.parse(body)); });
      return;
    }
    if (where === '/test.html') return res.writeHead(200, { 'Content-Type': 'text/html' }).end(PAGE);
    const file = path.join(project, where);
    if (!file.startsWith(project) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
  // Chromium's sandbox needs a user other than root; CI's containers run as root.
  const browser = spawn(chromium(), ['--headless', `--user-data-dir=${profile}`, '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    `http://127.0.0.1:${server.address().port}/test.html`], { stdio: 'ignore' });
  let timer;
  try {
    const outcome = await Promise.race([reported, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the page reported nothing in 30 s')), 30000);
    })]);
    assert.deepEqual(outcome, { reader: 'Corvane Virtual Reader 0', status: '90 00', label: 'MASTERCARD' });
  } finally {
    clearTimeout(timer);
    await new Promise((resolve) => {
      if (browser.exitCode !== null || browser.signalCode !== null) return resolve();
      browser.once('exit', resolve);
      browser.kill();
    });
    server.closeAllConnections?.();
    server.close();
    // Chromium's helpers may still be writing the profile as it ends.
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
});
