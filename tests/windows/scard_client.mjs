// A desktop program's use of the service's SCard methods and alias methods,
// from Linux, against
// corvane.exe under Wine 10 with pcscd, the vpcd readers and the probe's card
// in the first (service_pcsc_test.sh):
//   node tests/windows/scard_client.mjs PORT
// Each step prints a line; the first that fails ends it with status 1. Every
// answer has a time limit (ANSWER_MS, 20000), and so has the whole (RUN_MS,
// 60000).
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../clients/js/package.json', import.meta.url));
const WebSocket = require('ws');

const port = Number(process.argv[2]);
const ANSWER_MS = Number(process.env.ANSWER_MS ?? 20000);
setTimeout(() => fail('the whole run', 'took too long'), Number(process.env.RUN_MS ?? 60000)).unref();

// What the probe's card (card_main.cpp) is and answers.
const READERS = ['Virtual PCD 00 00', 'Virtual PCD 00 01'];
const ATR = Buffer.from([0x3b, 0x02, 0x14, 0x50]).toString('base64');
const SELECT = [0x00, 0xa4, 0x04, 0x00, 0x07, 0xa0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10, 0x00];
const ECHO = Buffer.from([...SELECT, 0x90, 0x00]).toString('base64');
// pcsc-lite's bits, which the service speaks on Windows too.
const SCARD_PRESENT = 0x04, SCARD_POWERED = 0x10;

let passed = 0;
function fail(what, detail) {
  console.log(`FAILED: ${what}: ${detail}`);
  console.log(`scard client: ${passed} passed, 1 failed`);
  process.exit(1);
}
function step(held, what, detail) {
  if (!held) fail(what, detail);
  passed++;
  console.log(`  ok: ${what}`);
}

const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
const waiting = new Map();
let next = 1;
ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  const done = waiting.get(msg.id);
  if (done) {
    waiting.delete(msg.id);
    done(msg.result);
  }
});
ws.on('error', (e) => fail('the WebSocket', e.message));
function call(method, ...args) {
  const id = String(next++);
  ws.send(JSON.stringify({ id, method, args }));
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail(method, `no answer in ${ANSWER_MS} ms`), ANSWER_MS);
    waiting.set(id, (result) => {
      clearTimeout(timer);
      resolve(result);
    });
  });
}
const shown = (r) => JSON.stringify(r);

await new Promise((resolve) => ws.once('open', resolve));
let r = await call('SCardEstablishContext');
step(r.ok, 'SCardEstablishContext', shown(r));
const context = r.context;
r = await call('SCardListReaders', context);
step(r.ok && shown(r.readers) === shown(READERS), 'SCardListReaders', shown(r));
r = await call('SCardGetStatusChange', context, [{ reader: READERS[0], currentState: 0 }], 0);
step(r.ok && r.readers[0].atr === ATR && (r.readers[0].eventState & 0x20) !== 0,
  'SCardGetStatusChange: the card is in', shown(r));
r = await call('SCardConnect', context, READERS[0], 'shared', ['t0', 't1']);
step(r.ok && (r.protocol === 't0' || r.protocol === 't1'), 'SCardConnect', shown(r));
const handle = r.handle;
r = await call('SCardStatus', context, handle);
step(r.ok && r.reader === READERS[0] && r.atr === ATR && (r.state & SCARD_PRESENT) !== 0 &&
  (r.state & SCARD_POWERED) !== 0, 'SCardStatus: present and powered, as on Linux', shown(r));
r = await call('SCardTransmit', context, handle, SELECT);
step(r.ok && r.data === ECHO, 'SCardTransmit', shown(r));
r = await call('SCardBeginTransaction', context, handle);
step(r.ok, 'SCardBeginTransaction', shown(r));
r = await call('SCardTransmit', context, handle, SELECT);
step(r.ok && r.data === ECHO, 'SCardTransmit inside it', shown(r));
r = await call('SCardEndTransaction', context, handle, 'leave');
step(r.ok, 'SCardEndTransaction', shown(r));
r = await call('SCardConnect', context, READERS[1], 'shared', ['t0', 't1']);
step(!r.ok && r.name === 'no-smartcard', 'SCardConnect to the empty reader', shown(r));
r = await call('SCardDisconnect', context, handle, 'leave');
step(r.ok, 'SCardDisconnect', shown(r));
r = await call('SCardReleaseContext', context);
step(r.ok, 'SCardReleaseContext', shown(r));
// The alias methods: GetCardStatus reads the card's state word as on Linux.
r = await call('ConnectToReader', 'left');
step(r === true, 'ConnectToReader', shown(r));
r = await call('ConnectToCard', 'left');
step(r === true, 'ConnectToCard', shown(r));
r = await call('GetCardStatus', 'left');
step(r?.cardPresent === true && r.connected === true && r.atr === ATR && r.reader === READERS[0],
  'GetCardStatus: the card is present', shown(r));
console.log(`scard client: ${passed} passed, 0 failed`);
ws.close();
