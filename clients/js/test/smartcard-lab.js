// The test process's side of smartcard-scenarios.js's lab: the virtual cards
// and a spare pcscd, reached by name, so that a page (through
// page.exposeFunction) and Node ask for them the same way. Only helpers:
// nothing runs on import.
import { startPcscd, VirtualCard } from './pcscd.js';

/**
 * call(op, i, arg) for makeLab, on the VirtualCards given. stop() ends the
 * spare pcscd and its service if a scenario left them running.
 */
export function labCalls(cards) {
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
  const ops = {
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
  };
  const call = async (op, ...args) => {
    if (!Object.hasOwn(ops, op)) throw new Error(`no lab call ${op}`);
    return (await ops[op](...args)) ?? null;
  };
  call.stop = stopSpare;
  return call;
}

/**
 * What the scenarios run against: a pcscd of the test's own, the service in
 * real mode beside it, a virtual card for each reader (in reader 0 already)
 * and their calls. stop() ends all of it.
 */
export async function startLab() {
  const pcscd = await startPcscd();
  const cards = pcscd.cardPorts.map((port) => new VirtualCard(port));
  const calls = labCalls(cards);
  const stop = async () => {
    for (const card of cards) card.remove();
    await calls.stop();
    await pcscd.stop();
  };
  // A set-up that fails stops what it started.
  try {
    const svc = await pcscd.startService();
    await cards[0].insert();
    return { svc, cards, calls, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
