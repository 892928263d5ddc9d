// The page's side of benchmark case 10: the browser's smart-card API over the
// service, in Node, through our client.
//   node smartcard.mjs transmit PORT READER APDUS ROUNDS
//     APDUS SELECTs through `transmit` and as many through `SendRawCmd` on
//     the same card, in turns, ROUNDS times; prints the p50 and p99 round
//     trips of each (median of the rounds) and their ratio.
//   node smartcard.mjs waits PORT CONTEXTS ROUNDS
//     CONTEXTS contexts (over as few connections as the service allows) each
//     in `getStatusChange` on reader 0; each round prints {"armed":"insert"}
//     once every call is out, waits for all of them, then {"armed":"remove"}
//     for the removal. At the end: when each promise of each insertion
//     settled, in nanoseconds of the monotonic clock.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { connect, createSmartCard } from '../../clients/js/src/index.js';

const require = createRequire(fileURLToPath(new URL('../../clients/js/package.json', import.meta.url)));
const WebSocket = require('ws');

const READER0 = 'Virtual PCD 00 00';
const CONTEXTS_PER_CONNECTION = 8;
const SELECT = new Uint8Array([0x00, 0xa4, 0x04, 0x00, 0x00]);

const line = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round1 = (x) => Math.round(x * 10) / 10;

async function timed(n, once) {
  const us = [];
  for (let i = 0; i < n; ++i) {
    const t0 = process.hrtime.bigint();
    await once();
    us.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  return us.sort((a, b) => a - b);
}

async function transmit(port, reader, apdus, rounds) {
  const url = `ws://127.0.0.1:${port}/ws`;
  const context = await createSmartCard({ url, WebSocket }).establishContext();
  const { connection } = await context.connect(reader, 'shared', { preferredProtocols: ['t0', 't1'] });
  const client = await connect(url, { WebSocket });
  await client.attachReader('r', reader);
  await client.connectToCard('r');
  // The same exchange as a bare SCardTransmit call: what the API adds in the
  // page, apart from what the service does.
  const { context: ctx } = await client.call('SCardEstablishContext', []);
  const { handle } = await client.call('SCardConnect', [ctx, reader, 'shared', ['t0', 't1']]);
  const bytes = [...SELECT];
  const runs = {
    transmit: () => timed(apdus, () => connection.transmit(SELECT)),
    raw: () => timed(apdus, () => client.sendRawCmd('r', SELECT)),
    scard: () => timed(apdus, () => client.call('SCardTransmit', [ctx, handle, bytes])),
  };
  const kinds = Object.keys(runs);
  // Warm every path, then take turns, the first changing every round.
  for (const k of kinds) await runs[k]();
  const p50 = { transmit: [], raw: [], scard: [] };
  const p99 = { transmit: [], raw: [], scard: [] };
  for (let r = 0; r < rounds; ++r) {
    for (let j = 0; j < kinds.length; ++j) {
      const k = kinds[(r + j) % kinds.length];
      const us = await runs[k]();
      p50[k].push(percentile(us, 0.5));
      p99[k].push(percentile(us, 0.99));
    }
  }
  const ratios = p50.transmit.map((t, i) => t / p50.raw[i]);
  line({
    apdus,
    rounds,
    transmit_p50_us: round1(median(p50.transmit)),
    transmit_p99_us: round1(median(p99.transmit)),
    raw_p50_us: round1(median(p50.raw)),
    raw_p99_us: round1(median(p99.raw)),
    scard_p50_us: round1(median(p50.scard)),
    scard_p99_us: round1(median(p99.scard)),
    ratio: Math.round((median(p50.transmit) / median(p50.raw)) * 100) / 100,
    ratios: ratios.map((x) => Math.round(x * 100) / 100),
  });
  await connection.disconnect();
  client.close();
  process.exit(0);
}

// The flags of an answer as the flags of the next call's reader state.
function asCurrent(out) {
  const keep = ['unavailable', 'empty', 'present', 'exclusive', 'inuse', 'mute', 'unpowered'];
  return Object.fromEntries(keep.map((k) => [k, !!out.eventState[k]]));
}

async function waits(port, count, rounds) {
  const url = `ws://127.0.0.1:${port}/ws`;
  const contexts = [];
  let manager;
  for (let i = 0; i < count; ++i) {
    if (i % CONTEXTS_PER_CONNECTION === 0) manager = createSmartCard({ url, WebSocket });
    contexts.push(await manager.establishContext());
  }
  const known = await Promise.all(contexts.map((c) => c.getStatusChange(
    [{ readerName: READER0, currentState: { unaware: true } }], { timeout: 0 }).catch(() => null)));
  let states = known.map((k) => (k ? k[0] : { eventState: { empty: true }, eventCount: 0 }));
  const arm = () => contexts.map((c, i) => c.getStatusChange([{
    readerName: READER0, currentState: asCurrent(states[i]), currentCount: states[i].eventCount,
  }]).then((out) => {
    const at = process.hrtime.bigint();
    states[i] = out[0];
    return at;
  }));
  const settled = [];
  for (let r = 0; r < rounds; ++r) {
    const inserted = arm();
    line({ armed: 'insert' });
    settled.push((await Promise.all(inserted)).map((t) => Number(t)));
    const removed = arm();
    line({ armed: 'remove' });
    await Promise.all(removed);
  }
  line({ settled_ns: settled });
  process.exit(0);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'transmit') await transmit(+args[0], args[1] ?? READER0, +args[2], +args[3]);
else if (mode === 'waits') await waits(+args[0], +args[1], +args[2]);
else {
  process.stderr.write('usage: smartcard.mjs transmit PORT READER APDUS ROUNDS | waits PORT CONTEXTS ROUNDS\n');
  process.exit(2);
}
