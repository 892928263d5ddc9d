// The page's side of benchmark case 10: the browser's smart-card API over the
// service, in Node, through our client.
//   node smartcard.mjs transmit PORT READER APDUS ROUNDS
//     APDUS SELECTs through `transmit`, as many through `SendRawCmd` and
//     through a bare `SCardTransmit` call on the same card, one of each after
//     the other, ROUNDS times; prints the p50 and p99 round trips of each
//     (median of the rounds) and the ratio of the first two.
//   node smartcard.mjs waits PORT CONTEXTS ROUNDS [PER_CONNECTION]
//     CONTEXTS contexts (PER_CONNECTION a connection, by default as many as
//     the service allows: one a connection is as separate pages make them) each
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

// Each of the calls once after the other, n times, the first changing every
// time: the machine's drift weighs on all of them alike. The round trips of
// each, in microseconds, sorted.
async function interleaved(n, calls) {
  const us = calls.map(() => []);
  for (let i = 0; i < n; ++i) {
    for (let j = 0; j < calls.length; ++j) {
      const k = (i + j) % calls.length;
      const t0 = process.hrtime.bigint();
      await calls[k]();
      us[k].push(Number(process.hrtime.bigint() - t0) / 1000);
    }
  }
  return us.map((v) => v.sort((a, b) => a - b));
}

async function transmit(port, reader, apdus, rounds) {
  const url = `ws://127.0.0.1:${port}/ws`;
  const context = await createSmartCard({ url, WebSocket }).establishContext();
  const { connection } = await context.connect(reader, 'shared', { preferredProtocols: ['t0', 't1'] });
  const client = await connect(url, { WebSocket });
  await client.attachReader('r', reader);
  await client.connectToCard('r');
  // The same exchange as a bare SCardTransmit call: what the API adds in the
  // page, apart from what the service does. Each way has a connection of its
  // own, used as often as the others: a connection used more often answers
  // faster (its threads are more often awake).
  const bare = await connect(url, { WebSocket });
  const { context: ctx } = await bare.call('SCardEstablishContext', []);
  const { handle } = await bare.call('SCardConnect', [ctx, reader, 'shared', ['t0', 't1']]);
  const bytes = [...SELECT];
  const kinds = ['transmit', 'raw', 'scard'];
  const calls = [
    () => connection.transmit(SELECT),
    () => client.sendRawCmd('r', SELECT),
    () => bare.call('SCardTransmit', [ctx, handle, bytes]),
  ];
  await interleaved(Math.min(apdus, 500), calls); // warm every path
  const p50 = { transmit: [], raw: [], scard: [] };
  const p99 = { transmit: [], raw: [], scard: [] };
  for (let r = 0; r < rounds; ++r) {
    const us = await interleaved(apdus, calls);
    kinds.forEach((k, i) => {
      p50[k].push(percentile(us[i], 0.5));
      p99[k].push(percentile(us[i], 0.99));
    });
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
  bare.close();
  process.exit(0);
}

// The flags of an answer as the flags of the next call's reader state.
function asCurrent(out) {
  const keep = ['unavailable', 'empty', 'present', 'exclusive', 'inuse', 'mute', 'unpowered'];
  return Object.fromEntries(keep.map((k) => [k, !!out.eventState[k]]));
}

async function waits(port, count, rounds, perConnection) {
  const url = `ws://127.0.0.1:${port}/ws`;
  const contexts = [];
  let manager;
  for (let i = 0; i < count; ++i) {
    if (i % perConnection === 0) manager = createSmartCard({ url, WebSocket });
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
  // A pipe takes a long line in parts: the process ends once it is all out.
  process.stdout.write(`${JSON.stringify({ settled_ns: settled })}\n`, () => process.exit(0));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'transmit') await transmit(+args[0], args[1] ?? READER0, +args[2], +args[3]);
else if (mode === 'waits') await waits(+args[0], +args[1], +args[2], +(args[3] ?? CONTEXTS_PER_CONNECTION));
else {
  process.stderr.write('usage: smartcard.mjs transmit PORT READER APDUS ROUNDS | waits PORT CONTEXTS ROUNDS [PER_CONNECTION]\n');
  process.exit(2);
}
