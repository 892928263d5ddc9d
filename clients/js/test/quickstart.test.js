// The README's client install, quick start and page, verbatim, against a
// mock service on port 5200: the install commands run in a scratch project
// (the client packed from a fresh clone's folder, ws from a registry of the
// test's own), the quick start as a module of that project in each Node of
// this machine, and the README's page, with its import map, in Chromium.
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

import { startMock, launchChromium, portTaken, isRoot, root, nodeBinaries, packageDir, MOCK_READERS } from './service.js';
import { serveFiles } from './http.js';
import { fileLimit } from './limits.js';

fileLimit(240_000);

const run = promisify(execFile);
const PORT = 5200;
const self = fileURLToPath(import.meta.url);

// The fenced block of the given language right after <!-- marker -->.
function readmeBlock(marker, lang) {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const m = new RegExp(`<!-- ${marker} -->\\r?\\n\`\`\`${lang}\\r?\\n([\\s\\S]*?)\\r?\\n\`\`\``).exec(readme);
  if (!m) throw new Error(`README.md has no ${lang} block right after <!-- ${marker} -->`);
  return `${m[1]}\n`;
}

// Inside: the service on 5200, the snippet in each Node, then the page in Chromium.
async function inside({ project, netns }) {
  if (netns) execFileSync('ip', ['link', 'set', 'lo', 'up']);
  const svc = await startMock([], { port: PORT });
  const out = { node: [] };
  try {
    for (const node of nodeBinaries()) {
      try {
        const { stdout, stderr } = await run(node.path, ['main.mjs'], { cwd: project, timeout: 20000 });
        out.node.push({ version: node.version, code: 0, stdout, stderr });
      } catch (e) {
        out.node.push({ version: node.version, code: e.code, stdout: e.stdout, stderr: e.stderr });
      }
    }

    const files = await serveFiles(project, { '/': readmeBlock('importmap', 'html'), '/favicon.ico': '' });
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
  const { serveRegistry, wsForRegistry } = await import('./pack.js');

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

  let work, project, installed;
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-quickstart-'));
    // Where the install command takes the client from: a fresh clone, which
    // has its folder and nothing built or packed.
    const checkout = path.join(work, 'corvane');
    for (const f of ['package.json', 'README.md', 'src']) {
      fs.cpSync(path.join(packageDir, f), path.join(checkout, 'clients/js', f), { recursive: true });
    }
    project = path.join(work, 'project');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'),
      JSON.stringify({ name: 'my-app', version: '1.0.0', private: true, type: 'module' }, null, 2));
    const registry = await serveRegistry([await wsForRegistry(work)]);
    const npmEnv = { ...process.env, npm_config_registry: registry.url, npm_config_cache: path.join(work, 'npm-cache'),
      npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false',
      npm_config_loglevel: 'error' };
    try {
      const command = readmeBlock('install', 'sh').replaceAll('/path/to/corvane', checkout);
      await run('sh', ['-ec', command], { cwd: project, env: npmEnv, timeout: 60000 });
      const client = path.join(project, 'node_modules/@corvane/client');
      installed = { copy: !fs.lstatSync(client).isSymbolicLink(), ws: fs.existsSync(path.join(project, 'node_modules/ws')) };
      // A later plain install keeps the copy a copy.
      await run('npm', ['install'], { cwd: project, env: npmEnv, timeout: 60000 });
      installed.copyAfterInstall = !fs.lstatSync(client).isSymbolicLink();
      installed.dependencies = Object.keys(JSON.parse(fs.readFileSync(path.join(project, 'package.json'))).dependencies);
    } finally {
      await registry.close();
    }
    fs.writeFileSync(path.join(project, 'main.mjs'), readmeBlock('quickstart', 'js'));
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the README install, quick start and page run verbatim in Node and in Chromium', {
    skip: busy && `port ${PORT} is taken here, and only root can give the test a network namespace of its own`,
    timeout: 90000,
  }, async (t) => {
    assert.deepEqual(installed, { copy: true, ws: true, copyAfterInstall: true, dependencies: ['@corvane/client', 'ws'] });
    const env = { ...process.env, CORVANE_QUICKSTART: JSON.stringify({ project, netns }) };
    const cmd = netns ? ['unshare', ['-n', '--', process.execPath, self]] : [process.execPath, [self]];
    const { stdout } = await run(cmd[0], cmd[1], { env, timeout: 80000, maxBuffer: 1 << 24 });
    const out = JSON.parse(stdout.trim().split('\n').pop());

    const listing = MOCK_READERS.map((name) => `${name}: empty`).join('\n');
    t.diagnostic(`Node on this machine: ${out.node.map((n) => n.version).join(', ')}`);
    for (const { version, ...result } of out.node) {
      assert.deepEqual(result, { code: 0, stdout: `${listing}\nanswer 61 00\n`, stderr: '' }, `Node ${version}`);
    }
    assert.deepEqual(out.browser, { lines: [listing, 'answer 61 00'], errors: [], clientsAfter: 0 });
    // Each talked to this service, on a connection of its own.
    const exchanges = out.log.match(/\[device_\d+\] SendRawCmd \(mock\) on reader: card/g) ?? [];
    assert.equal(exchanges.length, out.node.length + 1, out.log);
    assert.match(out.log, /starting on localhost:5200 \(mode: mock/);
  });
}
