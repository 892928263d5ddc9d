// The scenarios of navigator.smartCard, each written once and run in Node
// (smartcard.test.js), in a Chromium page (smartcard-chromium.test.js) and in
// a Firefox page (firefox.test.js), through the polyfill every time, on the
// PC/SC stacks of LABS that it names: pcscd with two vpcd readers, and a card
// script of the service's own with readers of the same names. Nothing here
// needs Node: what only the test's own process can do (the virtual cards, a
// pcscd to stop) a scenario asks of its lab, and the frames the page's
// WebSockets send, and PC/SC's answers to them, are kept where they are sent.
// Only helpers: nothing runs on import.
import {
  createSmartCard, closeSmartCard, SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection,
} from '../src/smartcard.js';

/** The PC/SC stacks a scenario may run on (see smartcard-lab.js). */
export const LABS = Object.freeze(['pcscd', 'card script']);

export const R0 = 'Virtual PCD 00 00';
export const R1 = 'Virtual PCD 00 01';
const PNP = '\\\\?PnP?\\Notification';
const SELECT = Uint8Array.of(0x00, 0xa4, 0x04, 0x00);
const NINE_ZERO = Uint8Array.of(0x90, 0x00);
const ATR = Uint8Array.of(0x3b, 0x02, 0x14, 0x50);
const T01 = { preferredProtocols: ['t0', 't1'] };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A small assert of the module's own, the same on both sides.
class AssertionError extends Error {
  name = 'AssertionError';
}

function show(v) {
  if (ArrayBuffer.isView(v)) return `${v.constructor.name} [${Array.from(v).join(', ')}]`;
  if (typeof v === 'string') return JSON.stringify(v);
  if (typeof v === 'function') return `function ${v.name || '(anonymous)'}`;
  if (v instanceof Error) return `${v.name}: ${v.message}`;
  try {
    return JSON.stringify(v, (_, x) => (ArrayBuffer.isView(x) ? `${x.constructor.name} [${Array.from(x).join(', ')}]` : x));
  } catch {
    return String(v);
  }
}

function fail(message, why) {
  throw new AssertionError(message ? `${message}: ${why}` : why);
}

function same(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  if (ArrayBuffer.isView(a)) return a.length === b.length && a.every((x, i) => Object.is(x, b[i]));
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

// An expected error: a class it is an instance of, or a check that returns
// true (or throws its own AssertionError).
function matches(error, expected, message) {
  if (typeof expected === 'function' && (expected === Error || expected.prototype instanceof Error)) {
    if (!(error instanceof expected)) fail(message, `expected a ${expected.name}, got ${show(error)}`);
    return;
  }
  let ok;
  try {
    ok = expected(error);
  } catch (e) {
    if (e instanceof AssertionError) fail(message, e.message);
    throw e;
  }
  if (ok !== true) fail(message, `an unexpected error: ${show(error)}`);
}

export const assert = {
  ok(value, message) {
    if (!value) fail(message, `expected a truthy value, got ${show(value)}`);
  },
  equal(actual, expected, message) {
    if (!Object.is(actual, expected)) fail(message, `expected ${show(expected)}, got ${show(actual)}`);
  },
  deepEqual(actual, expected, message) {
    if (!same(actual, expected)) fail(message, `expected ${show(expected)}, got ${show(actual)}`);
  },
  async rejects(promise, expected, message) {
    try {
      await (typeof promise === 'function' ? promise() : promise);
    } catch (e) {
      matches(e, expected, message);
      return;
    }
    fail(message, 'expected a rejection, it fulfilled');
  },
  throws(fn, expected, message) {
    try {
      fn();
    } catch (e) {
      matches(e, expected, message);
      return;
    }
    fail(message, 'expected it to throw');
  },
};

const bytes = (buffer) => {
  assert.ok(buffer instanceof ArrayBuffer, `an ArrayBuffer, not ${show(buffer)}`);
  return new Uint8Array(buffer);
};
const isSmartCardError = (responseCode) => (e) => {
  assert.ok(e instanceof SmartCardError && e instanceof DOMException, `a SmartCardError, not ${show(e)}`);
  assert.equal(e.name, 'SmartCardError');
  assert.equal(e.responseCode, responseCode, e.message);
  return true;
};
const isDomError = (name) => (e) => {
  assert.ok(e instanceof DOMException, `a DOMException, not ${show(e)}`);
  assert.equal(e.name, name, e.message);
  return true;
};

/**
 * Counts what the WebSockets made from the returned class do: each frame
 * sent (its JSON, with the time it went out), when each answer came and what
 * it was (the service's SCard answers are PC/SC's own), and the sockets
 * made. Base: the platform's WebSocket, or the ws package's.
 */
export function recordFrames(Base) {
  const log = { sent: [], answeredAt: new Map(), answers: new Map(), made: [] };
  log.WebSocket = class extends Base {
    constructor(...args) {
      super(...args);
      log.made.push(this);
      this.addEventListener('message', (ev) => {
        const { id, result } = JSON.parse(ev.data);
        if (id === undefined) return;
        log.answeredAt.set(id, performance.now());
        log.answers.set(id, result);
      });
    }

    send(data, ...rest) {
      log.sent.push({ ...JSON.parse(data), at: performance.now() });
      return super.send(data, ...rest);
    }
  };
  log.methodsSince = (mark) => log.sent.slice(mark).map((f) => f.method);
  // What PC/SC answered to the frames of that method sent since mark, in order.
  log.answersSince = (mark, method) => log.sent.slice(mark).filter((f) => f.method === method)
    .map((f) => log.answers.get(f.id));
  return log;
}

/**
 * What a scenario works with: call(op, ...args) reaches the test's process
 * (the lab's calls in smartcard-lab.js, directly or through the page), frames
 * is recordFrames' log of this side's WebSockets. A card script's lab puts
 * cards in and takes them out and holds transactions, and does nothing else.
 */
export function makeLab(call, frames) {
  const card = (i) => ({
    insert: () => call('insert', i), // resolves once the reader has read its ATR
    remove: () => call('remove', i),
    commands: () => call('commands', i), // each command it got, as an array of bytes
    clear: () => call('clear', i),
    counts: () => call('counts', i), // {resets, powerDowns} since it was put in
    delay: (ms) => call('delay', i, ms), // before each answer
  });
  return {
    cards: [card(0), card(1)],
    frames,
    // A pcscd with a service of its own, to stop under a running call.
    spare: { start: () => call('spare'), stopDaemon: () => call('spare-daemon-stop'), stop: () => call('spare-stop') },
    // Another program's transaction on a reader (no page's: the lab's own client of the service).
    other: { hold: (reader) => call('hold', reader), release: () => call('release') },
  };
}

/** A state of the readers that nothing changes, to wait on. */
export async function unchanged(ctx, names) {
  const now = await ctx.getStatusChange(names.map((readerName) => ({ readerName, currentState: { unaware: true } })),
    { timeout: 0 });
  return now.map((r) => ({ readerName: r.readerName, currentState: r.eventState, currentCount: r.eventCount }));
}

// Until PC/SC shows a card in the reader: pcscd's poll of the reader may
// come a while after the card has been powered up, on a busy machine.
async function cardSeen(ctx, readerName) {
  for (const end = performance.now() + 3000; ;) {
    const [r] = await ctx.getStatusChange([{ readerName, currentState: { unaware: true } }], { timeout: 0 });
    if (r.eventState.present) return;
    if (performance.now() > end) fail('', `${readerName} shows no card 3 s after one was put in`);
    await sleep(20);
  }
}

// The side that runs the scenarios closes the contexts of each, and the
// service releases a context once it has read its socket's close: a scenario
// begins when no handle of the one before holds the first reader any more,
// and PC/SC shows its card.
async function readerFree() {
  const manager = createSmartCard({ url: globalThis.CORVANE_URL });
  try {
    const ctx = await manager.establishContext();
    for (const end = performance.now() + 3000; ;) {
      const [r] = await ctx.getStatusChange([{ readerName: R0, currentState: { unaware: true } }], { timeout: 0 });
      if (!r.eventState.inuse && !r.eventState.exclusive) break;
      if (performance.now() > end) fail('', `${R0} is still held 3 s after the scenario before closed its contexts`);
      await sleep(20);
    }
    await cardSeen(ctx, R0);
  } finally {
    closeSmartCard(manager);
  }
}

/**
 * The scenarios, in order, as {title, labs, run(lab)}: labs are the stacks
 * it runs on (pcscd alone for those that count what the virtual card got).
 * Each begins with a card in the first reader and none in the second, and
 * leaves them so; each context it makes on navigator.smartCard is closed
 * after it by the side that runs it.
 */
export const scenarios = [];
const scenario = (title, run, { labs = ['pcscd'] } = {}) => scenarios.push({
  title,
  labs,
  run: async (lab) => {
    await readerFree();
    await run(lab);
  },
});

// A page's calls never wait for a transaction of that same page (it alone
// could end it, and may be waiting for the call): they are refused at once.
// They wait for another program's.
scenario('two contexts of one page: exclusive keeps the other out, the other is refused at once in a transaction, the end is what the card sees', async ({ cards: [card], frames }) => {
  const a = await navigator.smartCard.establishContext();
  const b = await navigator.smartCard.establishContext();
  assert.equal(navigator.smartCard, navigator.smartCard);
  const sockets = frames.made.filter((ws) => ws.readyState === ws.OPEN);
  assert.equal(sockets.length, 2, 'a WebSocket for each context');

  const exclusive = await a.connect(R0, 'exclusive', T01);
  assert.equal(exclusive.activeProtocol, 't0');
  for (const mode of ['shared', 'exclusive']) {
    await assert.rejects(b.connect(R0, mode, T01), isSmartCardError('sharing-violation'), mode);
  }
  await exclusive.connection.disconnect();

  let ca = (await a.connect(R0, 'shared', T01)).connection;
  let cb = (await b.connect(R0, 'shared', T01)).connection;
  await card.clear();
  assert.deepEqual(bytes(await ca.transmit(SELECT)), NINE_ZERO);
  assert.deepEqual(bytes(await cb.transmit(SELECT.buffer)), NINE_ZERO);
  assert.equal((await card.commands()).length, 2);

  // What ends the transaction: what the callback returns ("reset" when
  // nothing), what the card sees then, and what b's next exchange answers.
  const ends = [
    { returns: 'leave', resets: 0, powerDowns: 0, next: 'answered' },
    { returns: 'reset', resets: 1, powerDowns: 0, next: 'reset-card' },
    { returns: undefined, resets: 1, powerDowns: 0, next: 'reset-card' },
    { returns: 'unpower', resets: 0, powerDowns: 1, next: 'reset-card' },
    // pcsc-lite does not eject: it says so, and ends the transaction all the same.
    { returns: 'eject', resets: 0, powerDowns: 0, next: 'answered', rejects: 'unsupported-feature' },
  ];
  for (const end of ends) {
    const what = `ending with ${end.returns}`;
    const before = await card.counts();
    await card.clear();
    const started = ca.startTransaction(async () => {
      // b would wait for a transaction of its own page: refused at once.
      const t0 = performance.now();
      await assert.rejects(cb.transmit(SELECT), isSmartCardError('sharing-violation'), what);
      assert.ok(performance.now() - t0 < 1000, `${what}: b was refused at once`);
      assert.equal((await card.commands()).length, 0, `${what}: b reached the card in a's transaction`);
      assert.deepEqual(bytes(await ca.transmit(SELECT)), NINE_ZERO, what);
      return end.returns;
    });
    if (end.rejects) await assert.rejects(started, isSmartCardError(end.rejects), what);
    else assert.equal(await started, undefined, what);
    const after = await card.counts();
    assert.equal(after.resets - before.resets, end.resets, `${what}: resets`);
    assert.equal(after.powerDowns - before.powerDowns, end.powerDowns, `${what}: power-downs`);
    if (end.next === 'answered') {
      assert.deepEqual(bytes(await cb.transmit(SELECT)), NINE_ZERO, what);
      assert.equal((await card.commands()).length, 2, what);
    } else {
      // Both handles saw the card reset: a page connects again.
      await assert.rejects(cb.transmit(SELECT), isSmartCardError(end.next), what);
      await assert.rejects(ca.transmit(SELECT), isSmartCardError('reset-card'), what);
      assert.equal((await card.commands()).length, 1, what);
      await ca.disconnect();
      await cb.disconnect();
      ca = (await a.connect(R0, 'shared', T01)).connection;
      cb = (await b.connect(R0, 'shared', T01)).connection;
    }
  }
});

// The other way round, each context with a connection of its own: the first
// context's exchange is refused at once while the second holds a transaction,
// and waits while another program holds one, answered once it has ended.
scenario('the first context is refused at once in a transaction of the second, and waits for another program\'s', async ({ cards: [card], other }) => {
  const first = await navigator.smartCard.establishContext();
  const second = await navigator.smartCard.establishContext();
  const { connection: waiter } = await first.connect(R0, 'shared', T01);
  const { connection: holder } = await second.connect(R0, 'shared', T01);
  await card.clear();
  await holder.startTransaction(async () => {
    const t0 = performance.now();
    await assert.rejects(waiter.transmit(SELECT), isSmartCardError('sharing-violation'));
    assert.ok(performance.now() - t0 < 1000, 'refused at once');
    return 'leave';
  });
  assert.equal((await card.commands()).length, 0, 'reached the card in its own page\'s transaction');

  await other.hold(R0);
  let released;
  try {
    const held = waiter.transmit(SELECT);
    held.catch(() => {});
    await sleep(300);
    assert.equal((await card.commands()).length, 0, 'reached the card in the other program\'s transaction');
    released = performance.now();
    await other.release();
    assert.deepEqual(bytes(await held), NINE_ZERO);
  } finally {
    await other.release();
  }
  assert.ok(performance.now() - released < 1000, 'answered as the other program\'s transaction ended');
  assert.equal((await card.commands()).length, 1);
});

scenario('getStatusChange follows cards in both readers, with a time limit and a signal', async ({ cards: [, card1], frames }) => {
  const ctx = await navigator.smartCard.establishContext();
  const first = await ctx.getStatusChange([
    { readerName: R0, currentState: { unaware: true } },
    { readerName: R1, currentState: {} },
    { readerName: PNP, currentState: {} },
  ], { timeout: 0 });
  assert.deepEqual(first.map((r) => r.readerName), [R0, R1, PNP]);
  const flags = (r) => Object.keys(r.eventState).filter((k) => r.eventState[k]).sort();
  assert.deepEqual(flags(first[0]), ['changed', 'present']);
  assert.deepEqual(bytes(first[0].answerToReset), ATR);
  assert.deepEqual(flags(first[1]), ['changed', 'empty']);
  assert.equal('answerToReset' in first[1], false);
  for (const r of first) assert.ok(Number.isInteger(r.eventCount) && r.eventCount >= 0, r.readerName);

  // A card comes into R1 and goes: each time R1 alone has changed, and its count moves.
  let known = first.slice(0, 2).map((r) => ({ readerName: r.readerName, currentState: r.eventState, currentCount: r.eventCount }));
  for (const [what, change, flag] of [['insertion', () => card1.insert(), 'present'], ['removal', () => card1.remove(), 'empty']]) {
    const waiting = ctx.getStatusChange(known);
    await sleep(300);
    await change();
    const [r0, r1] = await waiting;
    assert.deepEqual(flags(r1), ['changed', flag], what);
    assert.ok(r1.eventCount > known[1].currentCount, `${what}: the count moved`);
    assert.equal(r0.eventState.changed, false, what);
    if (flag === 'present') assert.deepEqual(bytes(r1.answerToReset), ATR, what);
    else assert.equal('answerToReset' in r1, false, what);
    known = [r0, r1].map((r) => ({ readerName: r.readerName, currentState: r.eventState, currentCount: r.eventCount }));
  }

  // In and out again while no call watched: the flags are as the page knows
  // them, the count is not, and that is a change.
  await card1.insert();
  await card1.remove();
  await sleep(600);
  const [, back] = await ctx.getStatusChange(known, { timeout: 2000 });
  assert.deepEqual(flags(back), ['changed', 'empty']);
  assert.ok(back.eventCount > known[1].currentCount, 'the count moved');

  // Nothing changes: the time limit.
  const calm = await unchanged(ctx, [R0, R1]);
  let t0 = performance.now();
  await assert.rejects(ctx.getStatusChange(calm, { timeout: 300 }), isDomError('UnknownError'));
  assert.ok(performance.now() - t0 >= 290, 'not before the limit');

  // A signal: already aborted, nothing is sent; aborted during the wait,
  // SCardCancel ends it with the signal's reason, and the context goes on.
  const mark = frames.sent.length;
  const early = new Error('gone before it began');
  await assert.rejects(ctx.getStatusChange(calm, { signal: AbortSignal.abort(early) }), (e) => e === early);
  assert.deepEqual(frames.methodsSince(mark), []);
  const ac = new AbortController();
  const reason = new DOMException('the page moved on', 'AbortError');
  const wait = ctx.getStatusChange([...calm, { readerName: PNP, currentState: {} }], { signal: ac.signal });
  await sleep(200);
  t0 = performance.now();
  ac.abort(reason);
  await assert.rejects(wait, (e) => e === reason);
  assert.ok(performance.now() - t0 < 1000, 'ended at once');
  assert.deepEqual(frames.methodsSince(mark).slice(0, 2), ['SCardGetStatusChange', 'SCardCancel']);
  assert.deepEqual(await ctx.listReaders(), [R0, R1]);
  await assert.rejects(ctx.getStatusChange(calm, { timeout: 100 }), isDomError('UnknownError'));
});

scenario('one call at a time on a context, side by side on two', async ({ frames }) => {
  const ctx = await navigator.smartCard.establishContext();
  const other = await navigator.smartCard.establishContext();
  const { connection } = await ctx.connect(R0, 'shared', T01);
  const calm = await unchanged(ctx, [R1]);
  const ac = new AbortController();
  const wait = ctx.getStatusChange(calm, { signal: ac.signal });
  wait.catch(() => {});
  const mark = frames.sent.length;
  const calls = [
    ['listReaders', () => ctx.listReaders()],
    ['getStatusChange', () => ctx.getStatusChange(calm, { timeout: 0 })],
    ['connect', () => ctx.connect(R0, 'shared', T01)],
    ['transmit', () => connection.transmit(SELECT)],
    ['status', () => connection.status()],
    ['control', () => connection.control(0x42000d48, new Uint8Array(0))],
    ['getAttribute', () => connection.getAttribute(0x90303)],
    ['setAttribute', () => connection.setAttribute(0x10100, Uint8Array.of(1))],
    ['startTransaction', () => connection.startTransaction(async () => 'leave')],
    ['disconnect', () => connection.disconnect()],
  ];
  for (const [what, call] of calls) await assert.rejects(call(), isDomError('InvalidStateError'), what);
  assert.deepEqual(frames.methodsSince(mark), [], 'nothing sent');
  // The other context is answered while the first one waits.
  const t0 = performance.now();
  assert.deepEqual(await other.listReaders(), [R0, R1]);
  const { connection: beside } = await other.connect(R0, 'shared', T01);
  assert.deepEqual(bytes(await beside.transmit(SELECT)), NINE_ZERO);
  assert.ok(performance.now() - t0 < 1000, 'not held up by the wait');
  ac.abort();
  await assert.rejects(wait, isDomError('AbortError'));
  assert.deepEqual(bytes(await connection.transmit(SELECT)), NINE_ZERO);
});

scenario('a disconnected connection, and the rules of a transaction', async ({ cards: [card], frames }) => {
  const { sent } = frames;
  const ctx = await navigator.smartCard.establishContext();
  const gone = (await ctx.connect(R0, 'shared', T01)).connection;
  await gone.disconnect();
  let mark = sent.length;
  const afterDisconnect = [
    ['disconnect', () => gone.disconnect()],
    ['transmit', () => gone.transmit(SELECT)],
    ['status', () => gone.status()],
    ['control', () => gone.control(0x42000d48, new Uint8Array(0))],
    ['getAttribute', () => gone.getAttribute(0x90303)],
    ['setAttribute', () => gone.setAttribute(0x10100, Uint8Array.of(1))],
    ['startTransaction', () => gone.startTransaction(async () => {})],
  ];
  for (const [what, call] of afterDisconnect) await assert.rejects(call(), isDomError('InvalidStateError'), what);
  assert.deepEqual(frames.methodsSince(mark), [], 'nothing sent');

  // Within its own transaction: no connect to that reader (another reader
  // is fine) and no second transaction.
  let { connection } = await ctx.connect(R0, 'shared', T01);
  await connection.startTransaction(async () => {
    mark = sent.length;
    await assert.rejects(ctx.connect(R0, 'shared', T01), isDomError('InvalidStateError'));
    await assert.rejects(connection.startTransaction(async () => 'leave'), isDomError('InvalidStateError'));
    assert.deepEqual(frames.methodsSince(mark), []);
    const direct = await ctx.connect(R1, 'direct');
    assert.equal('activeProtocol' in direct, false);
    await direct.connection.disconnect();
    return 'leave';
  });
  // Ended: both are allowed again.
  const again = await ctx.connect(R0, 'shared', T01);
  await again.connection.disconnect();

  // A callback that rejects: the transaction ends with a reset, and the
  // same reason comes back.
  const before = await card.counts();
  const oops = new Error('the page changed its mind');
  await assert.rejects(connection.startTransaction(async () => {
    await connection.transmit(SELECT);
    throw oops;
  }), (e) => e === oops);
  assert.equal((await card.counts()).resets - before.resets, 1);
  await assert.rejects(connection.transmit(SELECT), isSmartCardError('reset-card'));
  await connection.disconnect();
  connection = (await ctx.connect(R0, 'shared', T01)).connection;

  // A callback that returns while its transmit runs: the transaction ends
  // after that transmit, and startTransaction says what happened.
  await card.delay(400);
  try {
    let transmitted;
    mark = sent.length;
    const started = connection.startTransaction(() => {
      transmitted = connection.transmit(SELECT);
      return 'leave';
    });
    await assert.rejects(started, isDomError('InvalidStateError'));
    assert.deepEqual(bytes(await transmitted), NINE_ZERO);
    const [, exchange, end] = sent.slice(mark);
    assert.deepEqual([exchange.method, end.method], ['SCardTransmit', 'SCardEndTransaction']);
    assert.equal(sent.length, mark + 3);
    assert.ok(end.at >= frames.answeredAt.get(exchange.id) && exchange.at + 390 < end.at,
      'EndTransaction went out once the transmit was answered');
    assert.deepEqual(end.args.at(-1), 'leave');
  } finally {
    await card.delay(0);
  }
  // Ended indeed: another context takes the card at once.
  const other = await navigator.smartCard.establishContext();
  const { connection: beside } = await other.connect(R0, 'shared', T01);
  await beside.startTransaction(async () => 'leave');
});

scenario('PC/SC codes reach the page', async ({ cards: [card] }) => {
  const ctx = await navigator.smartCard.establishContext();
  const other = await navigator.smartCard.establishContext();
  const cases = [
    ['an empty reader', () => ctx.connect(R1, 'shared', T01), 'no-smartcard'],
    ['an unknown reader', () => ctx.connect('Nope', 'shared', T01), 'unknown-reader'],
    ['an unknown reader watched', () => ctx.getStatusChange([{ readerName: 'Nope', currentState: {} }], { timeout: 0 }),
      'unknown-reader'],
    ['no protocol for a shared connection', () => ctx.connect(R0, 'shared'), 'proto-mismatch'],
    ['a card another context holds exclusively', async () => {
      const { connection } = await other.connect(R0, 'exclusive', T01);
      try {
        return await ctx.connect(R0, 'shared', T01);
      } finally {
        await connection.disconnect();
      }
    }, 'sharing-violation'],
    ['a card taken out', async () => {
      const { connection } = await ctx.connect(R0, 'shared', T01);
      await card.remove();
      await sleep(600); // the reader sees the card gone at its next poll
      try {
        return await connection.transmit(SELECT);
      } finally {
        await card.insert();
        await cardSeen(other, R0);
      }
    }, 'removed-card'],
    ['a card another connection reset', async () => {
      const { connection } = await ctx.connect(R0, 'shared', T01);
      const { connection: resetter } = await other.connect(R0, 'shared', T01);
      await resetter.disconnect('reset');
      return connection.transmit(SELECT);
    }, 'reset-card'],
    ['an attribute the driver does not keep', async () => {
      const { connection } = await ctx.connect(R0, 'shared', T01);
      return connection.getAttribute(0x10103);
    }, 'unsupported-feature'],
    ['a control code the service does not allow', async () => {
      const { connection } = await ctx.connect(R1, 'direct');
      return connection.control(0x42000c00, Uint8Array.of(1, 2));
    }, 'unsupported-feature'],
    ['a driver without control codes', async () => {
      const { connection } = await ctx.connect(R1, 'direct');
      return connection.control(0x42000d48, new Uint8Array(0)); // the feature query
    }, 'unsupported-feature'],
    ['an attribute the driver does not set', async () => {
      const { connection } = await ctx.connect(R0, 'shared', T01);
      return connection.setAttribute(0x10100, Uint8Array.of(1));
    }, 'not-transacted'],
    ['a protocol the card did not negotiate', async () => {
      const { connection } = await ctx.connect(R0, 'shared', T01);
      return connection.transmit(SELECT, { protocol: 't1' });
    }, 'proto-mismatch'],
  ];
  for (const [what, act, code] of cases) await assert.rejects(act(), isSmartCardError(code), what);

  // What a connection answers when nothing fails.
  const { connection, activeProtocol } = await ctx.connect(R0, 'shared', T01);
  assert.equal(activeProtocol, 't0');
  const status = await connection.status();
  assert.deepEqual({ ...status, answerToReset: bytes(status.answerToReset) }, { readerName: R0, state: 't0', answerToReset: ATR });
  assert.deepEqual(bytes(await connection.getAttribute(0x0303)), ATR); // the driver's TAG_IFD_ATR
  await card.clear();
  assert.deepEqual(bytes(await connection.transmit(new DataView(Uint8Array.of(9, 0, 0xb0, 0, 0, 9).buffer, 1, 4), { protocol: 't0' })),
    NINE_ZERO);
  assert.deepEqual(await card.commands(), [[0x00, 0xb0, 0x00, 0x00]]);
  const direct = await ctx.connect(R1, 'direct');
  assert.deepEqual(await direct.connection.status(), { readerName: R1, state: 'absent' });

  // Nor can the service: no-service too.
  const nowhere = createSmartCard({ url: 'ws://127.0.0.1:1/ws' });
  await assert.rejects(nowhere.establishContext(), isSmartCardError('no-service'));
});

scenario('PC/SC gone: the wait in flight fails, then every call answers no-service', async ({ spare }) => {
  const manager = createSmartCard({ url: await spare.start() });
  try {
    const ctx = await manager.establishContext();
    const calm = await unchanged(ctx, [R0, R1]);
    const waiting = ctx.getStatusChange(calm);
    waiting.catch(() => {}); // it may fail before the check below is made
    await sleep(200);
    await spare.stopDaemon();
    // PC/SC's own word for a daemon gone mid-call has no name.
    await assert.rejects(waiting, isDomError('UnknownError'));
    await assert.rejects(ctx.listReaders(), isSmartCardError('no-service'));
    await assert.rejects(manager.establishContext(), isSmartCardError('no-service'));
  } finally {
    closeSmartCard(manager);
    await spare.stop();
  }
});

scenario('bad arguments are TypeErrors, and nothing is sent', async ({ frames }) => {
  const ctx = await navigator.smartCard.establishContext();
  const { connection } = await ctx.connect(R0, 'shared', T01);
  const state = (more) => [{ readerName: R0, currentState: {}, ...more }];
  const mark = frames.sent.length;
  const cases = [
    ['readerStates not a sequence', () => ctx.getStatusChange(R0)],
    ['a reader state without its name', () => ctx.getStatusChange([{ currentState: {} }])],
    ['a reader state without flags', () => ctx.getStatusChange([{ readerName: R0 }])],
    ['a flag that is not a boolean', () => ctx.getStatusChange(state({ currentState: { present: 1 } }))],
    ['a count below 0', () => ctx.getStatusChange(state({ currentCount: -1 }))],
    ['a count past 16 bits', () => ctx.getStatusChange(state({ currentCount: 0x10000 }))],
    ['a timeout below 0', () => ctx.getStatusChange(state(), { timeout: -1 })],
    ['a timeout as text', () => ctx.getStatusChange(state(), { timeout: '100' })],
    ['a signal that is none', () => ctx.getStatusChange(state(), { signal: {} })],
    ['options that are not an object', () => ctx.getStatusChange(state(), 100)],
    ['a reader name that is not a text', () => ctx.connect(0, 'shared')],
    ['an access mode in capitals', () => ctx.connect(R0, 'SHARED')],
    ['no access mode', () => ctx.connect(R0)],
    ['a protocol PC/SC does not name so', () => ctx.connect(R0, 'shared', { preferredProtocols: ['T=1'] })],
    ['protocols as a text', () => ctx.connect(R0, 'shared', { preferredProtocols: 't1' })],
    ['a command as hex text', () => connection.transmit('00A40400')],
    ['a command as an array', () => connection.transmit([0, 0xa4, 4, 0])],
    ['no command at all', () => connection.transmit(new ArrayBuffer(0))],
    ['a protocol for transmit', () => connection.transmit(SELECT, { protocol: 'T0' })],
    ['a disposition in capitals', () => connection.disconnect('Reset')],
    ['a control code below 0', () => connection.control(-1, SELECT)],
    ['a control code that is not whole', () => connection.control(1.5, SELECT)],
    ['control data left out', () => connection.control(0x42000d48)],
    ['an attribute tag as text', () => connection.getAttribute('0x90303')],
    ['an attribute value left out', () => connection.setAttribute(0x10100)],
    ['a transaction that is not a function', () => connection.startTransaction('leave')],
    ['a transaction signal that is none', () => connection.startTransaction(async () => {}, { signal: 'stop' })],
  ];
  for (const [what, call] of cases) await assert.rejects(call(), TypeError, what);
  assert.deepEqual(frames.methodsSince(mark), [], 'nothing sent');
  assert.throws(() => new SmartCardError('x', { responseCode: 'busy' }), TypeError);
  assert.throws(() => new SmartCardContext(), TypeError);
  assert.throws(() => new SmartCardConnection(), TypeError);
  // A transaction that resolves to no disposition: it ends with a reset, and says so.
  await assert.rejects(connection.startTransaction(async () => 'Leave'), TypeError);
  assert.deepEqual(frames.sent.at(-1).args.at(-1), 'reset');
});

const BOTH = { labs: LABS };

// A connection with no active protocol (a direct one to an empty reader)
// sends nothing without one named; with one named, PC/SC decides.
scenario('transmit on a connection without an active protocol', async ({ frames }) => {
  const ctx = await navigator.smartCard.establishContext();
  const direct = await ctx.connect(R1, 'direct');
  assert.equal('activeProtocol' in direct, false);
  let mark = frames.sent.length;
  await assert.rejects(direct.connection.transmit(SELECT), isDomError('InvalidStateError'), 'no options');
  await assert.rejects(direct.connection.transmit(SELECT, {}), isDomError('InvalidStateError'), 'options without one');
  assert.deepEqual(frames.methodsSince(mark), [], 'nothing sent');
  mark = frames.sent.length;
  await assert.rejects(direct.connection.transmit(SELECT, { protocol: 't0' }), isSmartCardError('no-smartcard'));
  assert.deepEqual(frames.answersSince(mark, 'SCardTransmit').map((a) => a?.name), ['no-smartcard'], 'PC/SC\'s answer');
  assert.deepEqual(await direct.connection.status(), { readerName: R1, state: 'absent' });
  // A connection that has one needs none named.
  const { connection } = await ctx.connect(R0, 'shared', T01);
  assert.deepEqual(bytes(await connection.transmit(SELECT)), NINE_ZERO);
}, BOTH);

// While a connection of a context holds a transaction on a reader, the
// context's other connections to that reader are refused at once, before
// anything is sent (PC/SC would make them wait for the transaction, or
// answer sharing-violation); the holder and other readers go on.
scenario('a transaction keeps the other connections of its context to that reader out', async ({ frames }) => {
  const ctx = await navigator.smartCard.establishContext();
  const { connection: holder } = await ctx.connect(R0, 'shared', T01);
  const { connection: other } = await ctx.connect(R0, 'shared', T01);
  const { connection: elsewhere } = await ctx.connect(R1, 'direct');
  const calls = [
    ['transmit', () => other.transmit(SELECT)],
    ['status', () => other.status()],
    ['control', () => other.control(0x42000d48, new Uint8Array(0))],
    ['getAttribute', () => other.getAttribute(0x90303)],
    ['setAttribute', () => other.setAttribute(0x10100, Uint8Array.of(1))],
    ['disconnect', () => other.disconnect()],
    ['disconnect with a reset', () => other.disconnect('reset')],
    ['startTransaction', () => other.startTransaction(async () => 'leave')],
  ];
  await holder.startTransaction(async () => {
    const mark = frames.sent.length;
    for (const [what, call] of calls) {
      const t0 = performance.now();
      await assert.rejects(call(), isDomError('InvalidStateError'), what);
      assert.ok(performance.now() - t0 < 100, `${what}: at once`);
    }
    assert.deepEqual(frames.methodsSince(mark), [], 'nothing sent');
    assert.deepEqual(bytes(await holder.transmit(SELECT)), NINE_ZERO);
    assert.equal((await elsewhere.status()).state, 'absent');
    return 'leave';
  });
  // Ended: the other connection is free again.
  assert.deepEqual(bytes(await other.transmit(SELECT)), NINE_ZERO);
  await other.startTransaction(async () => 'leave');

  // A holder disconnected inside its transaction ended it, as PC/SC says:
  // the other connection goes on at once.
  await assert.rejects(holder.startTransaction(async () => {
    await holder.disconnect();
    assert.deepEqual(bytes(await other.transmit(SELECT)), NINE_ZERO);
    return 'leave';
  }), isDomError('InvalidStateError'));
  await other.disconnect();
}, BOTH);

// PC/SC cannot end a wait for SCardBeginTransaction (pcsc-lite's SCardCancel
// ends only status changes): the abort's reason is the answer only when PC/SC
// answers cancelled; once the transaction has begun, the callback runs.
scenario('an abort while startTransaction waits for the card: PC/SC begins the transaction, and the callback runs', async ({ frames, other }) => {
  const ctx = await navigator.smartCard.establishContext();
  const { connection } = await ctx.connect(R0, 'shared', T01);

  const early = new Error('gone before it began');
  let mark = frames.sent.length;
  await assert.rejects(connection.startTransaction(async () => 'leave', { signal: AbortSignal.abort(early) }),
    (e) => e === early);
  assert.deepEqual(frames.methodsSince(mark), [], 'an aborted signal: nothing sent');

  const ac = new AbortController();
  const reason = new Error('no longer wanted');
  let aborted = null;
  await other.hold(R0);
  mark = frames.sent.length;
  let released;
  try {
    const given = connection.startTransaction(async () => {
      aborted = ac.signal.aborted;
      assert.deepEqual(bytes(await connection.transmit(SELECT)), NINE_ZERO);
      return 'leave';
    }, { signal: ac.signal });
    given.catch(() => {});
    await sleep(200);
    ac.abort(reason);
    await sleep(200);
    released = performance.now();
    await other.release();
    assert.equal(await given, undefined);
  } finally {
    await other.release();
  }
  assert.equal(aborted, true, 'the callback ran, after the abort');
  const sentSince = frames.sent.slice(mark);
  const methods = sentSince.map((f) => `${f.method} ${f.args.slice(2)}`);
  assert.ok(methods.includes('SCardCancel '), methods.join(', '));
  assert.deepEqual(methods.filter((f) => !f.startsWith('SCardCancel')),
    ['SCardBeginTransaction ', `SCardTransmit ${Array.from(SELECT)},`, 'SCardEndTransaction leave']);
  const begin = sentSince.find((f) => f.method === 'SCardBeginTransaction');
  assert.ok(frames.answeredAt.get(begin.id) >= released, 'it waited for the other program');
  assert.deepEqual(frames.answers.get(begin.id), { ok: true }, 'PC/SC began the transaction after the cancel');
}, BOTH);

const INTERFACES = ['SmartCardError', 'SmartCardResourceManager', 'SmartCardContext', 'SmartCardConnection'];

// A module worker that loads the polyfill (smartcard-worker.js), and what it
// reports of its own global.
function inWorker(url) {
  const worker = new Worker(new URL('./smartcard-worker.js', import.meta.url), { type: 'module' });
  let timer;
  return new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no report from the worker in 10 s')), 10000);
    worker.onmessage = (ev) => resolve(ev.data);
    worker.onerror = (ev) => reject(new Error(`the worker failed: ${ev.message}`));
    worker.postMessage({ url });
  }).finally(() => {
    clearTimeout(timer);
    worker.terminate();
  });
}

scenario('the interfaces are on the global object, in a page and in a module worker', async () => {
  const ours = { SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection };
  for (const name of INTERFACES) {
    assert.equal(globalThis[name], ours[name], name);
    const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(globalThis, name);
    assert.deepEqual({ writable, enumerable, configurable }, { writable: true, enumerable: false, configurable: true }, name);
  }
  assert.ok(navigator.smartCard instanceof globalThis.SmartCardResourceManager);
  const ctx = await navigator.smartCard.establishContext();
  assert.ok(ctx instanceof globalThis.SmartCardContext);
  const { connection } = await ctx.connect(R0, 'shared', T01);
  assert.ok(connection instanceof globalThis.SmartCardConnection);
  await assert.rejects(ctx.connect('Nope', 'shared', T01),
    (e) => e instanceof globalThis.SmartCardError && e.responseCode === 'unknown-reader');
  await connection.disconnect();
  if (typeof Worker === 'undefined') return; // Node: no worker of the web's kind
  assert.deepEqual(await inWorker(globalThis.CORVANE_URL), {
    interfaces: INTERFACES.map((name) => [name, 'function']),
    manager: true,
    error: { instance: true, name: 'SmartCardError', responseCode: 'unknown-reader' },
  });
}, BOTH);

// The draft's default end of a transaction is "reset", and PC/SC then
// answers reset-card to the calls of every connection to the card, that
// one's too, until it is connected again (the API has no reconnect).
scenario('a transaction whose callback returns nothing resets the card: its connection answers reset-card from then on', async ({ frames }) => {
  const ctx = await navigator.smartCard.establishContext();
  const other = await navigator.smartCard.establishContext();
  const { connection } = await ctx.connect(R0, 'shared', T01);
  const { connection: beside } = await other.connect(R0, 'shared', T01);
  await connection.startTransaction(async () => 'leave');
  assert.deepEqual(bytes(await connection.transmit(SELECT)), NINE_ZERO, 'after "leave"');
  await connection.startTransaction(async () => {
    assert.deepEqual(bytes(await connection.transmit(SELECT)), NINE_ZERO);
  });
  const mark = frames.sent.length;
  const later = [
    ['transmit', () => connection.transmit(SELECT), 'SCardTransmit'],
    ['status', () => connection.status(), 'SCardStatus'],
    ['startTransaction', () => connection.startTransaction(async () => 'leave'), 'SCardBeginTransaction'],
    ['transmit again', () => connection.transmit(SELECT), 'SCardTransmit'],
    ['another context\'s connection', () => beside.transmit(SELECT), 'SCardTransmit'],
  ];
  for (const [what, call] of later) await assert.rejects(call(), isSmartCardError('reset-card'), what);
  assert.deepEqual(frames.sent.slice(mark).map((f) => [f.method, frames.answers.get(f.id)?.name]),
    later.map(([, , method]) => [method, 'reset-card']), 'PC/SC\'s answers');
  // What a page does: disconnect, and connect again.
  await connection.disconnect();
  const { connection: again } = await ctx.connect(R0, 'shared', T01);
  assert.deepEqual(bytes(await again.transmit(SELECT)), NINE_ZERO);
}, BOTH);
