// Written against the browser's smart-card API alone (navigator.smartCard):
// the same code runs where a browser offers it natively.
const steps = document.getElementById('steps');
const start = document.getElementById('start');

const hex = (buffer) =>
  [...new Uint8Array(buffer ?? new ArrayBuffer(0))].map((b) => b.toString(16).padStart(2, '0')).join(' ').toUpperCase();

function step(name, text, failed = false) {
  const li = document.createElement('li');
  li.dataset.step = name;
  li.textContent = text;
  if (failed) li.className = 'failed';
  steps.append(li);
  return li;
}

// SELECT by name of the payment application A0 00 00 00 04 10 10 (the card
// of examples/cards/payment.json has it), and READ RECORD 1 of its file 1. A
// card answers each with its data and a status word: 90 00 when it did what
// was asked, anything else when it did not.
const AID = [0xa0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10];
const SELECT = new Uint8Array([0x00, 0xa4, 0x04, 0x00, AID.length, ...AID, 0x00]);
const READ_RECORD = new Uint8Array([0x00, 0xb2, 0x01, 0x0c, 0x00]);

// The answer's status word and data, or a failed step when it is not 90 00.
function answered(name, what, response) {
  const bytes = new Uint8Array(response);
  const sw = hex(bytes.slice(-2));
  const data = bytes.length > 2 ? `, with ${bytes.length - 2} bytes of data` : '';
  if (sw !== '90 00') {
    step(name, `${what} answered ${sw || 'nothing'}, not 90 00: the card did not do it`, true);
    return false;
  }
  step(name, `${what} answered 90 00${data}`);
  return true;
}

// Until one of the readers has a card: each answer becomes the next call's
// current state, as the API asks.
async function waitForCard(context, readers) {
  let states = readers.map((readerName) => ({ readerName, currentState: { unaware: true } }));
  for (;;) {
    const out = await context.getStatusChange(states);
    const withCard = out.find((s) => s.eventState.present);
    if (withCard) return withCard;
    states = out.map((s) => ({
      readerName: s.readerName,
      currentState: s.eventState,
      currentCount: s.eventCount,
    }));
  }
}

async function run() {
  start.disabled = true;
  steps.replaceChildren();
  const context = await navigator.smartCard.establishContext();
  const readers = await context.listReaders();
  step('readers', `Readers: ${readers.length ? readers.join('; ') : 'none'}`);
  if (!readers.length) return;

  const waiting = step('wait', 'Waiting for a card in any reader...');
  const found = await waitForCard(context, readers);
  waiting.textContent = `Card in ${found.readerName}, answer to reset ${hex(found.answerToReset)}`;

  const { connection, activeProtocol } = await context.connect(found.readerName, 'shared', {
    preferredProtocols: ['t0', 't1'],
  });
  step('connect', `Connected, shared, protocol ${activeProtocol ?? 'none'}`);

  const selected = answered('select', `SELECT ${hex(AID)}`, await connection.transmit(SELECT));
  if (!selected) {
    await connection.disconnect('leave');
    return;
  }

  const status = await connection.status();
  step('status', `Status: ${status.state} in ${status.readerName}`);

  let read = false;
  await connection.startTransaction(async () => {
    read = answered('transaction', 'In a transaction, READ RECORD 1',
      await connection.transmit(READ_RECORD));
    return 'leave';
  });

  await connection.disconnect('leave');
  step('disconnect', 'Disconnected, the card left as it was');
  if (read) step('done', 'Done');
}

start.addEventListener('click', () => {
  run().catch((e) => {
    const code = e.responseCode ? ` (${e.responseCode})` : '';
    step('error', `${e.name}${code}: ${e.message}`, true);
  }).finally(() => { start.disabled = false; });
});

document.getElementById('api').textContent = 'smartCard' in navigator
  ? 'navigator.smartCard is here.' : 'This browser has no navigator.smartCard.';
start.disabled = !('smartCard' in navigator);
