// The README's quick start, verbatim, against a mock service on port 5200:
// as a module of a scratch project where the packed package and ws are
// installed, and as a module script of a page in Chromium (an import map
// points '@corvane/client' at the installed package's src).
//
// Port 5200 may be taken on this machine. As root, this file runs itself
// again inside a network namespace of its own (unshare -n), where 5200 is
// always free; otherwise it skips when 5200 is busy. The second run, with
// CORVANE_QUICKSTART set, does the work and prints what it saw as JSON.
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startMock, launchChromium, portTaken, isRoot, root, MOCK_READERS } from './service.js';
import { serveFiles } from './http.js';

const run = promisify(execFile);
const PORT = 5200;
const self = fileURLToPath(import.meta.url);

function quickstartBlock() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const m = /<!-- quickstart -->\r?\n```js\r?\n([\s\S]*?)\r?\n```/.exec(readme);
  if (!m) throw new Error('README.md has no js block right after <!-- quickstart -->');
  return `${m[1]}\n`;
}

// Inside: the service on 5200, the snippet in Node, then in Chromium.
async function inside({ project, netns }) {
  if (netns) execFileSync('ip', ['link', 'set', 'lo', 'up']);
  const svc = await startMock([], { port: PORT });
  const out = {};
  try {
    try {
      const { stdout, stderr } = await run(process.execPath, ['quickstart.mjs'], { cwd: project, timeout: 20000 });
      out.node = { code: 0, stdout, stderr };
    } catch (e) {
      out.node = { code: e.code, stdout: e.stdout, stderr: e.stderr };
    }

    const importMap = { imports: { '@corvane/client': '/node_modules/@corvane/client/src/index.js' } };
    const page = `<!doctype html><meta charset="utf-8"><title>quick start</title><link rel="icon" href="data:,">
<script type="importmap">${JSON.stringify(importMap)}</script>
<script type="module">
${fs.readFileSync(path.join(project, 'quickstart.mjs'), 'utf8')}</script>`;
    const files = await serveFiles(project, { '/': page });
    const browser = await launchChromium();
    try {
      const tab = await browser.newPage();
      const lines = [];
      const errors = [];
      tab.on('console', (m) => (m.type() === 'log' ? lines : errors).push(m.text()));
      tab.on('pageerror', (e) => errors.push(String(e)));
      await tab.goto(`${files.origin}/`);
      const end = Date.now() + 15000;
      while (!lines.some((l) => /^(answer|no card:)/.test(l)) && !errors.length && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 20));
      }
      // The snippet closes its connection last.
      const closedBy = Date.now() + 3000;
      while ((await svc.info()).clientCount > 0 && Date.now() < closedBy) await new Promise((r) => setTimeout(r, 20));
      out.browser = { lines, errors, clientsAfter: (await svc.info()).clientCount };
    } finally {
      await browser.close();
      await files.close();
    }
  } finally {
    await svc.stop();
  }
  out.log = svc.log();
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

if (process.env.CORVANE_QUICKSTART) {
  await inside(JSON.parse(process.env.CORVANE_QUICKSTART));
} else {
  const { test, before, after } = await import('node:test');
  const assert = (await import('node:assert/strict')).default;
  const { packPackage, packWs, installInto } = await import('./pack.js');

  const canUnshare = () => {
    if (!isRoot) return false;
    try {
      execFileSync('unshare', ['-n', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  const netns = canUnshare();
  const busy = !netns && ((await portTaken(PORT, '127.0.0.1')) || (await portTaken(PORT, '::1')));

  let work, project;
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-quickstart-'));
    project = path.join(work, 'project');
    fs.mkdirSync(project);
    await installInto(project, [await packPackage(work), await packWs(work)]);
    fs.writeFileSync(path.join(project, 'quickstart.mjs'), quickstartBlock());
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the README quick start runs verbatim in Node and in Chromium', {
    skip: busy && `port ${PORT} is taken here, and only root can give the test a network namespace of its own`,
    timeout: 90000,
  }, async () => {
    const env = { ...process.env, CORVANE_QUICKSTART: JSON.stringify({ project, netns }) };
    const cmd = netns ? ['unshare', ['-n', '--', process.execPath, self]] : [process.execPath, [self]];
    const { stdout } = await run(cmd[0], cmd[1], { env, timeout: 80000, maxBuffer: 1 << 24 });
    const out = JSON.parse(stdout.trim().split('\n').pop());

    const listing = MOCK_READERS.map((name) => `${name}: empty`).join('\n');
    assert.deepEqual(out.node, { code: 0, stdout: `${listing}\nanswer 61 00\n`, stderr: '' });
    assert.deepEqual(out.browser, { lines: [listing, 'answer 61 00'], errors: [], clientsAfter: 0 });
    // Both talked to this service, each on a connection of its own.
    const exchanges = out.log.match(/\[device_\d+\] SendRawCmd \(mock\) on reader: card/g) ?? [];
    assert.equal(exchanges.length, 2, out.log);
    assert.match(out.log, /starting on localhost:5200 \(mode: mock/);
  });
}
