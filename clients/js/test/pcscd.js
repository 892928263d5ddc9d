// pcsc-lite's pcscd with the vpcd reader driver, the service in real mode
// beside it, and a virtual card in one of its readers. pcscd's socket path is
// fixed, so it runs in a mount namespace of its own with a tmpfs on
// /run/pcscd, and the service joins that namespace: the workstation's pcscd is
// neither seen nor touched. Needs root, unshare and nsenter (util-linux),
// pcscd and vsmartcard-vpcd. Only helpers: nothing runs on import.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { started, stopChild } from './limits.js';
import { binary, ended, freePort, portTaken, isRoot } from './service.js';

const VPCD_DRIVER = '/usr/lib/pcsc/drivers/serial/libifdvpcd.so';
const PCSCD = '/usr/sbin/pcscd';
export const VPCD_READER = 'Virtual PCD 00 00';

/** Why this machine cannot run them, or null when it can. */
export function pcscdMissing() {
  if (!isRoot) return 'a pcscd of its own needs root';
  for (const f of [PCSCD, VPCD_DRIVER, '/usr/bin/unshare', '/usr/bin/nsenter']) {
    if (!fs.existsSync(f)) return `${f} is not installed`;
  }
  return null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Two ports in a row on 127.0.0.1 that nothing holds: the reader driver binds
// one for each of its two readers.
// They are taken below the range the system picks the local ports of
// outgoing connections from, where a busy machine's connections (the
// browsers', the tests') would take one between its choice and the bind.
async function portPair() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {}
  for (let i = 0; i < 50; i++) {
    const port = low > 12000 ? 10000 + 2 * Math.floor(Math.random() * ((low - 10002) / 2)) : await freePort();
    if (port < 65535 && (await bindable(port)) && (await bindable(port + 1))) return port;
  }
  throw new Error('no two free ports in a row');
}

// Whether a server could listen on 127.0.0.1:port now.
function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// Whether process pid listens on TCP port (its own socket, by inode).
function listensOn(pid, port) {
  let inodes;
  try {
    inodes = new Set(fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1];
      } catch {
        return undefined;
      }
    }).filter(Boolean));
  } catch {
    return false;
  }
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {}
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(`:${hex}`) && f[3] === '0A' && inodes.has(f[9])) return true;
    }
  }
  return false;
}

/**
 * pcscd with two vpcd readers. Resolves to {pid, cardPort, cardPorts, startService(extra),
 * stopDaemon(), stop()}: cardPorts are the card ports of both readers
 * (cardPort the first's); startService runs the service in real mode in
 * pcscd's namespace and resolves to {port, url, log(), stop()}; stopDaemon
 * stops pcscd alone, under the services that run on it.
 */
export async function startPcscd() {
  // A port of the pair may be taken between its choice and the driver's bind
  // (a busy machine's outgoing connections use the same range): then again.
  for (let attempt = 1; ; attempt++) {
    const daemon = await startPcscdOnce();
    // The driver binds them as it sets its readers up, which a busy machine may take a while to reach.
    for (let i = 0; i < 100 && !daemon.cardPorts.every((port) => listensOn(daemon.pid, port)); i++) await sleep(20);
    const bound = daemon.cardPorts.map((port) => listensOn(daemon.pid, port));
    if (bound.every(Boolean)) return daemon;
    const alive = daemon.alive();
    await daemon.stop();
    if (attempt === 5) {
      throw new Error(`the reader driver could not bind its ports (${daemon.cardPorts.map((p, i) =>
        `${p}: ${bound[i] ? 'bound' : 'not bound'}`).join(', ')}; pcscd ${alive ? 'running' : 'gone'})`);
    }
  }
}

async function startPcscdOnce() {
  const conf = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-pcscd-'));
  const cardPort = await portPair();
  fs.writeFileSync(path.join(conf, 'vpcd'),
    `FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:${cardPort}\nLIBPATH ${VPCD_DRIVER}\nCHANNELID ${cardPort}\n`);
  // unshare and sh exec in turn: the child's pid is pcscd's own.
  const pcscd = started(spawn('/usr/bin/unshare', ['-m', '--propagation', 'private', '/bin/sh', '-c',
    'mkdir -p /run/pcscd && mount -t tmpfs tmpfs /run/pcscd && exec "$1" -f -c "$2"', 'sh', PCSCD, conf],
  { stdio: 'ignore' }));
  const services = [];
  const stop = async () => {
    for (const s of services) await s.stop();
    await stopChild(pcscd);
    fs.rmSync(conf, { recursive: true, force: true });
  };
  // pcscd sets its readers up before its socket.
  const comm = `/proc/${pcscd.pid}/root/run/pcscd/pcscd.comm`;
  for (let i = 0; !fs.existsSync(comm); i++) {
    if (pcscd.exitCode !== null || i > 500) {
      await stop();
      throw new Error('pcscd did not come up');
    }
    await sleep(10);
  }

  async function startService(extra = []) {
    const port = await freePort();
    // pcscd's root and folder too (-r -w): entering a mount namespace alone
    // would leave a chroot's, and the binary's path with it.
    const child = started(spawn('/usr/bin/nsenter', ['-t', String(pcscd.pid), '-m', '-r', '-w', binary, '-port', String(port), ...extra],
      { stdio: ['ignore', 'ignore', 'pipe'] }));
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const svc = { port, url: `ws://127.0.0.1:${port}/ws`, log: () => log, stop: () => stopChild(child) };
    services.push(svc);
    for (let i = 0; !(await portTaken(port)); i++) {
      if (ended(child) || i > 500) {
        await svc.stop();
        throw new Error(`the service did not come up${ended(child) ? `: it ${ended(child)}` : ''}: ${log}`);
      }
      await sleep(10);
    }
    return svc;
  }

  return { pid: pcscd.pid, cardPort, cardPorts: [cardPort, cardPort + 1], startService, stopDaemon: () => stopChild(pcscd), stop,
    alive: () => pcscd.exitCode === null && pcscd.signalCode === null };
}

/**
 * A card for a vpcd reader: a TCP client of the reader's port that speaks its
 * 2-byte length-prefixed messages, answers every command APDU 90 00 (after
 * delayMs) and keeps each one. In the reader while connected. resets and
 * powerDowns count what the reader did to it since it was inserted (pcscd
 * also powers down a card no one has open).
 */
export class VirtualCard {
  atr = Uint8Array.from([0x3b, 0x02, 0x14, 0x50]);
  commands = [];
  delayMs = 0;
  resets = 0;
  powerDowns = 0;
  #socket = null;

  constructor(port) {
    this.port = port;
  }

  /** Resolves once the reader has powered the card up and read its ATR. */
  async insert(timeoutMs = 5000) {
    const end = Date.now() + timeoutMs;
    this.resets = 0;
    this.powerDowns = 0;
    for (;;) {
      try {
        this.#socket = await new Promise((resolve, reject) => {
          const s = net.connect(this.port, '127.0.0.1', () => resolve(s));
          s.once('error', reject);
        });
        break;
      } catch (e) {
        if (Date.now() > end) throw e;
        await sleep(20);
      }
    }
    const s = this.#socket;
    s.setNoDelay(true);
    let buffered = Buffer.alloc(0);
    let poweredOn = false;
    let ready;
    const atrRead = new Promise((r) => { ready = r; });
    const send = (bytes) => {
      const head = Buffer.from([bytes.length >> 8, bytes.length & 0xff]);
      s.write(Buffer.concat([head, Buffer.from(bytes)]));
    };
    s.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      while (buffered.length >= 2) {
        const len = buffered.readUInt16BE(0);
        if (buffered.length < 2 + len) break;
        const msg = buffered.subarray(2, 2 + len);
        buffered = buffered.subarray(2 + len);
        if (len === 1) {
          // Power off (0), on (1), reset (2) need no answer; 4 asks for the ATR.
          if (msg[0] === 0x00) this.powerDowns++;
          if (msg[0] === 0x02) this.resets++;
          if (msg[0] === 0x04) {
            send(this.atr);
            if (poweredOn) ready();
          } else if (msg[0] === 0x01 || msg[0] === 0x02) {
            poweredOn = true;
          }
          continue;
        }
        this.commands.push(Uint8Array.from(msg));
        if (this.delayMs > 0) setTimeout(() => send([0x90, 0x00]), this.delayMs);
        else send([0x90, 0x00]);
      }
    });
    s.on('error', () => {});
    // The reader polls for a card every 400 ms.
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the reader did not power the card')), Math.max(0, end - Date.now()));
      atrRead.then(() => { clearTimeout(timer); resolve(); });
    });
  }

  remove() {
    this.#socket?.destroy();
    this.#socket = null;
  }
}
