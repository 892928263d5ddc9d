// A service binary that cannot start (as on a machine where its libraries
// are missing): each test file that starts it fails, well within its time
// limit, and leaves no process behind (no pcscd, service, browser or bus of
// its own). Each file runs as the runner runs it, with a mark in its
// environment that every process it starts inherits; what still carries the
// mark after the file has ended was left behind, and is stopped here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binary, isRoot, packageDir } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(240_000);

const LIMIT_MS = 90_000;

// The files, and whether they need root to start anything (they skip without).
const files = [
  ['smartcard.test.js', true],
  ['smartcard-chromium.test.js', true],
  ['smartcard-example.test.js', true],
  ['browser.test.js', false],
  ['client.test.js', false],
  ['consent.test.js', false],
  ['failures.test.js', false],
  ['package.test.js', false],
  ['readers.test.js', false],
  ['reconnect.test.js', false],
  ['firefox.test.js', true],
  ['page-discovery.test.js', true],
  ['local-network.test.js', false],
];

// The processes whose environment holds the mark, as {pid, cmd}.
function marked(mark) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(mark)) continue;
      found.push({ pid: Number(pid), cmd: fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ').trim() });
    } catch {} // gone meanwhile, or not ours to read
  }
  return found;
}

// fn over items, at most n at once; the results in their order.
async function inTurns(items, n, fn) {
  const results = [];
  let next = 0;
  await Promise.all(Array.from({ length: n }, async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i]);
    }
  }));
  return results;
}

function run(file, env) {
  const began = Date.now();
  return new Promise((resolve) => {
    execFile(process.execPath, ['--test', path.join(packageDir, 'test', file)],
      { env, timeout: LIMIT_MS, killSignal: 'SIGKILL', maxBuffer: 1 << 24 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? error.signal) : 0, killed: !!error?.killed,
        ms: Date.now() - began, output: `${stdout}${stderr}` }));
  });
}

test('a service binary that cannot start: each file fails within its limit and leaves nothing behind', { timeout: 200_000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-broken-'));
  const broken = path.join(dir, 'corvane');
  fs.writeFileSync(broken, '#!/bin/sh\necho "corvane: error while loading shared libraries" >&2\nexit 127\n', { mode: 0o755 });
  // The tests' programs beside it, as they are beside the real one.
  if (fs.existsSync(path.join(path.dirname(binary), 'support'))) {
    fs.symlinkSync(path.join(path.dirname(binary), 'support'), path.join(dir, 'support'));
  }
  try {
    const chosen = files.filter(([file, needsRoot]) => (isRoot || !needsRoot) &&
      fs.existsSync(path.join(packageDir, 'test', file)));
    // A few at a time, as the runner runs them.
    const results = await inTurns(chosen, 4, async ([file]) => {
      const mark = `CORVANE_TEST_RUN=${crypto.randomUUID()}`;
      const env = { ...process.env, CORVANE_BINARY: broken, [mark.split('=')[0]]: mark.split('=')[1] };
      delete env.NODE_TEST_CONTEXT; // a run of its own, not a part of this one
      const result = await run(file, env);
      const left = marked(mark);
      for (const { pid } of left) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
      return { file, ...result, left };
    });
    for (const r of results) {
      assert.equal(r.killed, false, `${r.file} was still running after ${LIMIT_MS / 1000} s:\n${r.output.slice(-3000)}`);
      assert.notEqual(r.code, 0, `${r.file} passed with a service that cannot start:\n${r.output.slice(-3000)}`);
      assert.deepEqual(r.left, [], `${r.file} left processes behind`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
