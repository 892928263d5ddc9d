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

// SELECT by name of an application identifier; the card answers with its
// status word (90 00: selected).
const SELECT = new Uint8Array([0x00, 0xa4, 0x04, 0x00, 0x07, 0xa0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10, 0x00]);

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

  const selected = await connection.transmit(SELECT);
  step('select', `SELECT answered ${hex(selected)}`);

  const status = await connection.status();
  step('status', `Status: ${status.state} in ${status.readerName}`);

  await connection.startTransaction(async () => {
    const again = await connection.transmit(SELECT);
    step('transaction', `In a transaction, SELECT answered ${hex(again)}; ending it with "leave"`);
    return 'leave';
  });

  await connection.disconnect('leave');
  step('disconnect', 'Disconnected, the card left as it was');
  step('done', 'Done');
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
