// The package as a user gets it: packed with npm, installed into a project of
// its own (as a copy, or from a folder without node_modules of its own, a
// link or a copy as this npm makes it), and used from Node without options,
// with the project's ws package or Node's own WebSocket, against the real
// service in mock mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { startMock, packageDir, MOCK_READERS } from './service.js';
import { packPackage, packWs, installInto } from './pack.js';
import { importGraph, reachable } from './imports.js';
import { fileLimit } from './limits.js';

fileLimit(420_000);

const run = promisify(execFile);

let svc, guarded, work, tarball, bare;
before(async () => {
  [svc, guarded] = await Promise.all([startMock(), startMock(['-token', 's3cret'])]);
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-package-'));
  tarball = await packPackage(work);
  // The package's folder as a checkout without `npm ci` has it: no node_modules.
  bare = path.join(work, 'bare-client');
  fs.mkdirSync(bare);
  for (const f of ['package.json', 'README.md', 'src']) fs.cpSync(path.join(packageDir, f), path.join(bare, f), { recursive: true });
});
after(async () => {
  await Promise.all([svc?.stop(), guarded?.stop()]);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// What a user's script does with no options at all.
const script = `
import { connect } from '@corvane/client';
const [url, guarded] = process.argv.slice(2);
try {
  const c = await connect(url);
  const which = c.ws.constructor === globalThis.WebSocket ? 'global' : 'ws';
  const readers = await c.listReaders();
  await c.attachReader('r', readers[1].name);
  const status = await c.getCardStatus('r');
  const refused = await connect(guarded).then(() => null, (e) => ({ status: e.status, message: e.message }));
  console.log(JSON.stringify({ which, names: readers.map((r) => r.name), status: { ...status, atr: [...status.atr] },
    refused }));
  c.close();
} catch (e) {
  console.log(JSON.stringify({ error: e.code, message: e.message }));
}
`;

// Flags that make Node show or hide its own WebSocket, where it has them.
const flags = process.allowedNodeEnvironmentFlags;
const hideGlobal = flags.has('--no-experimental-websocket') ? ['--no-experimental-websocket'] : [];
const showGlobal = typeof WebSocket === 'function' ? [] : flags.has('--experimental-websocket') ? ['--experimental-websocket'] : null;

async function runScript(project, nodeFlags) {
  const file = path.join(project, 'main.mjs');
  fs.writeFileSync(file, script);
  const { stdout } = await run(process.execPath, [...nodeFlags, file, svc.url, guarded.url],
    { cwd: project, timeout: 20000 });
  return JSON.parse(stdout);
}

// How it comes into the project, and what npm makes of it there: a copy
// always, or whichever this npm makes of a plain folder: a link (npm 9.4 and
// later, and what a later plain `npm install` makes of a folder installed
// with --install-links), whose own folder has no ws to find, or a copy
// (npm 9.0 to 9.3, Debian 12's among them).
const installs = [
  ['the packed tarball', () => [tarball], [], 'a copy'],
  ['the folder with --install-links', () => [packageDir], ['--install-links'], 'a copy'],
  ['a folder without node_modules', () => [bare], [], 'a link or a copy'],
];

for (const [how, source, flags, made] of installs) {
  test(`installed from ${how}: works from Node without options`, { timeout: 120000 }, async (t) => {
    const project = fs.mkdtempSync(path.join(work, 'project-'));
    await installInto(project, source(), flags);
    const installed = path.join(project, 'node_modules/@corvane/client');
    const link = fs.lstatSync(installed).isSymbolicLink();
    t.diagnostic(`npm made ${link ? 'a link' : 'a copy'}`);
    if (made === 'a copy') assert.equal(link, false, 'a copy');
    // Every module and declaration the entry points reach, and nothing else.
    const entries = ['index.js', 'index.d.ts', 'smartcard.js', 'smartcard.d.ts', 'polyfill.js', 'polyfill.d.ts'];
    assert.deepEqual(fs.readdirSync(path.join(installed, 'src')).sort(),
      [...reachable(importGraph(path.join(packageDir, 'src')), entries)].sort());
    assert.ok(fs.existsSync(path.join(installed, 'README.md')), 'its README');
    assert.ok(!fs.existsSync(path.join(installed, 'test')), 'the tests stay out of the package');

    // No WebSocket in Node and no ws installed: a plain reason.
    assert.ok(!fs.existsSync(path.join(project, 'node_modules/ws')), 'ws is an optional peer, not installed by itself');
    assert.deepEqual(await runScript(project, hideGlobal), {
      error: 'NO_WEBSOCKET',
      message: 'no WebSocket here: Node before 22 needs the "ws" package in your project (npm install ws), ' +
        'or pass options.WebSocket',
    });

    await installInto(project, [await wsTarball()]);
    const expected = {
      names: MOCK_READERS,
      status: { reader: MOCK_READERS[1], cardPresent: false, connected: false, protocol: '', atr: [] },
      refused: {
        status: 401,
        message: `${guarded.url} refused the connection (401 Unauthorized): the service was started with -token, ` +
          'and no token was given (options.token)',
      },
    };
    // As Node starts by default (Node 18 and 20: the ws package; 22 and later:
    // its own WebSocket), then the other way where a flag allows it.
    const byDefault = typeof WebSocket === 'function' ? 'global' : 'ws';
    assert.deepEqual(await runScript(project, []), { which: byDefault, ...expected });
    const other = byDefault === 'ws' ? ['global', showGlobal] : ['ws', hideGlobal.length ? hideGlobal : null];
    if (other[1]) assert.deepEqual(await runScript(project, other[1]), { which: other[0], ...expected });
  });
}

let packedWs;
const wsTarball = () => (packedWs ??= packWs(work));
