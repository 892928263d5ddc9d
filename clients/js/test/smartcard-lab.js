// The test process's side of smartcard-scenarios.js's lab: the PC/SC stack a
// scenario runs on, and what the scenario asks of it by name, so that a page
// (through page.exposeFunction or the test's server) and Node ask the same
// way. Two stacks: pcscd with its two vpcd readers and a virtual card for
// each, and a card script of the service's own with readers of the same
// names and a card that answers as the virtual one does. On either, the lab
// can hold a reader's transaction as another program would. Only helpers:
// nothing runs on import.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebSocket } from 'ws';

import { connect } from '../src/index.js';
import { startPcscd, VirtualCard } from './pcscd.js';
import { startMock } from './service.js';
import { R0, R1 } from './smartcard-scenarios.js';

/**
 * A transaction of another program on a reader: a client of the service
 * that is no page (the lab's own connection, its own SCard context), which
 * hold(reader) connects and begins, release() ends, leaving the card.
 */
function otherProgram(url) {
  let held = null;
  const release = async () => {
    const h = held;
    held = null;
    if (!h) return;
    try {
      if (h.handle) await h.client.call('SCardEndTransaction', [h.context, h.handle, 'leave']);
    } finally {
      h.client.close();
    }
  };
  const hold = async (reader) => {
    await release();
    held = { client: await connect(url, { WebSocket }) };
    const call = async (method, args) => {
      const answer = await held.client.call(method, args);
      if (!answer?.ok) throw new Error(`the lab's ${method}: ${JSON.stringify(answer)}`);
      return answer;
    };
    const { context } = await call('SCardEstablishContext', []);
    const { handle } = await call('SCardConnect', [context, reader, 'shared', ['t0', 't1']]);
    await call('SCardBeginTransaction', [context, handle]);
    Object.assign(held, { context, handle });
  };
  return { hold, release };
}

/**
 * call(op, i, arg) for makeLab, on the VirtualCards given and the service at
 * url. stop() ends the spare pcscd and its service if a scenario left them
 * running, and the lab's transaction.
 */
function labCalls(cards, url) {
  const other = otherProgram(url);
  let spare = null;
  const card = (i) => {
    const c = cards[i];
    if (!c) throw new Error(`no card ${i}`);
    return c;
  };
  const stopSpare = async () => {
    const s = spare;
    spare = null;
    await s?.stop();
  };
  return callsOf({
    insert: (i) => card(i).insert(),
    remove: (i) => { card(i).remove(); },
    commands: (i) => card(i).commands.map((c) => Array.from(c)),
    clear: (i) => { card(i).commands.length = 0; },
    counts: (i) => ({ resets: card(i).resets, powerDowns: card(i).powerDowns }),
    delay: (i, ms) => { card(i).delayMs = ms; },
    spare: async () => {
      await stopSpare();
      spare = await startPcscd();
      return (await spare.startService()).url;
    },
    'spare-daemon-stop': () => spare?.stopDaemon(),
    'spare-stop': stopSpare,
    hold: other.hold,
    release: other.release,
  }, async () => {
    await other.release();
    await stopSpare();
  });
}

function callsOf(ops, stop) {
  const call = async (op, ...args) => {
    if (!Object.hasOwn(ops, op)) throw new Error(`no lab call ${op} on this stack`);
    return (await ops[op](...args)) ?? null;
  };
  call.stop = stop;
  return call;
}

/**
 * What the scenarios run against: a pcscd of the test's own, the service in
 * real mode beside it, a virtual card for each reader (in reader 0 already)
 * and their calls. stop() ends all of it.
 */
async function startPcscdLab() {
  const pcscd = await startPcscd();
  const cards = pcscd.cardPorts.map((port) => new VirtualCard(port));
  let calls = null;
  const stop = async () => {
    for (const card of cards) card.remove();
    await calls?.stop();
    await pcscd.stop();
  };
  // A set-up that fails stops what it started.
  try {
    const svc = await pcscd.startService();
    calls = labCalls(cards, svc.url);
    await cards[0].insert();
    return { svc, cards, calls, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The vpcd readers and our virtual card, as a card script says them: its
// answer to reset, T=0, and 90 00 to every command. The card is in the first
// reader at the start, and is the second one's spare.
const SCRIPT = {
  readers: [{ name: R0, card: 'virtual' }, { name: R1, spare: 'virtual' }],
  cards: { virtual: { atr: '3B 02 14 50', protocol: 't0', default: '90 00' } },
};

/**
 * The service on that card script, and the calls the script can make: a
 * card in or out (SimulateCard on a connection of the lab's own), another
 * program's transaction. stop() ends all of it.
 */
async function startScriptLab() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-script-'));
  const file = path.join(folder, 'cards.json');
  fs.writeFileSync(file, JSON.stringify(SCRIPT));
  let svc = null;
  let client = null;
  let calls = null;
  const stop = async () => {
    await calls?.stop();
    client?.close();
    await svc?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  };
  try {
    svc = await startMock(['-mock-cards', file]);
    client = await connect(svc.url, { WebSocket });
    const reader = (i) => {
      if (!SCRIPT.readers[i]) throw new Error(`no reader ${i}`);
      return SCRIPT.readers[i].name;
    };
    const other = otherProgram(svc.url);
    calls = callsOf({
      insert: (i) => client.simulateCard(reader(i), true),
      remove: (i) => client.simulateCard(reader(i), false),
      hold: other.hold,
      release: other.release,
    }, other.release);
    return { svc, calls, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/** The stack of that name in LABS, started: {svc, calls, stop()}. */
export function startLab(kind = 'pcscd') {
  if (kind === 'pcscd') return startPcscdLab();
  if (kind === 'card script') return startScriptLab();
  throw new Error(`no lab ${kind}`);
}
