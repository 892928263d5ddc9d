// Starts the real service binary for a test and stops it afterwards; finds
// Chromium and launches it. Only helpers: nothing runs on import.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { started, stopChild } from './limits.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../../..');
export const packageDir = path.resolve(here, '..');
export const binary = process.env.CORVANE_BINARY ?? path.join(root, 'build/test/corvane');
export const isRoot = process.getuid?.() === 0;

export const MOCK_READERS = ['ACS ACR122U PICC Interface', 'Gemalto PC Twin Reader', 'SCR3310 USB Smart Card Reader'];
// The ATR mock readers give a simulated card.
export const MOCK_ATR = Uint8Array.from([0x3b, 0x8f, 0x80, 0x01, 0x80, 0x4f, 0x0c, 0xa0, 0x00, 0x00,
  0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6a]);

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function portTaken(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const c = net.connect(port, host, () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

// Why a child that should be running is not, or null.
export function ended(child) {
  if (child.failed) return `could not be started (${child.failed.message})`;
  if (child.exitCode !== null || child.signalCode !== null) return `exited with ${child.exitCode ?? child.signalCode}`;
  return null;
}

async function listening(port, child) {
  for (let i = 0; i < 500; i++) {
    if (ended(child)) throw new Error(`service on ${port} ${ended(child)}`);
    if (await portTaken(port)) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`service on ${port} did not come up`);
}

// The port a service that chose its own says it listens on.
async function announced(log, child) {
  for (let i = 0; i < 500; i++) {
    if (ended(child)) throw new Error(`service ${ended(child)}: ${log()}`);
    const m = /starting on [^\s]+:(\d+) /.exec(log());
    if (m && (await portTaken(Number(m[1])))) return Number(m[1]);
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('service did not come up');
}

// Where the services of this run keep their origin store, and the session
// bus they are given: none, so that no test asks the workstation's desktop.
const runFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-'));
process.on('exit', () => fs.rmSync(runFolder, { recursive: true, force: true }));
const isolated = { XDG_CONFIG_HOME: path.join(runFolder, 'config'), DBUS_SESSION_BUS_ADDRESS: `unix:path=${runFolder}/no-bus` };

/**
 * The service in mock mode; stop() ends it (SIGKILL, or the signal given).
 * port: the one to take (a free one by default; 'auto' lets the service
 * choose from 5200 on); fileLimit: its open-file limit, which sets its
 * connection cap; env: variables to set besides an origin store of the
 * run's own and no session bus.
 */
export async function startMock(extra = [], { port, fileLimit, env } = {}) {
  if (port !== 'auto') port ??= await freePort();
  const args = ['-mock', ...(port === 'auto' ? [] : ['-port', String(port)]), ...extra];
  const options = { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...isolated, ...env } };
  const child = started(fileLimit
    ? spawn('/bin/sh', ['-c', `ulimit -n ${Number(fileLimit)} && exec "$0" "$@"`, binary, ...args], options)
    : spawn(binary, args, options));
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  child.on('error', (e) => { child.failed = e; }); // a binary that cannot be run: the wait below says so
  try {
    if (port === 'auto') port = await announced(() => log, child);
    else await listening(port, child);
  } catch (e) {
    await stopChild(child);
    throw e;
  }
  return {
    port,
    url: `ws://127.0.0.1:${port}/ws`,
    log: () => log,
    info: async () => (await fetch(`http://127.0.0.1:${port}/info`)).json(),
    stop: (signal = 'SIGKILL') => stopChild(child, signal),
  };
}

/** Chromium from CHROMIUM or PATH. */
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch {}
  }
  return null;
}

/** Chromium through playwright-core; its sandbox off only when running as root. */
export async function launchChromium(args = []) {
  const { chromium } = await import('playwright-core');
  const exe = chromiumPath();
  if (!exe) throw new Error('chromium is needed on PATH (or CHROMIUM)');
  return chromium.launch({
    executablePath: exe,
    chromiumSandbox: !isRoot,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic', ...args],
  });
}

/** Polls fn until it returns a truthy value. */
export async function until(fn, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * Each Node version on this machine once: the one running the
 * tests, Debian's /usr/bin/node, the others on PATH and those CORVANE_NODES
 * names (paths separated by colons), as {path, version}.
 */
export function nodeBinaries() {
  const found = new Map();
  let onPath = [];
  try {
    onPath = execFileSync('which', ['-a', 'node', 'nodejs']).toString().split('\n').filter(Boolean);
  } catch (e) {
    onPath = String(e.stdout ?? '').split('\n').filter(Boolean); // which exits 1 when one is missing
  }
  const named = (process.env.CORVANE_NODES ?? '').split(':').filter(Boolean);
  for (const candidate of [process.execPath, '/usr/bin/node', ...onPath, ...named]) {
    if (!fs.existsSync(candidate)) continue;
    const real = fs.realpathSync(candidate);
    if ([...found.values()].some((n) => n.real === real)) continue;
    const version = execFileSync(candidate, ['--version']).toString().trim();
    if (!found.has(version)) found.set(version, { path: candidate, version, real });
  }
  return [...found.values()].map(({ path: p, version }) => ({ path: p, version }));
}
