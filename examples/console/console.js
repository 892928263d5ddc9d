import { connect, toHex, statusWordName } from '../../clients/js/src/index.js';

const $ = (id) => document.getElementById(id);
let client = null;

const params = new URLSearchParams(location.search);
if (params.get('service')) $('url').value = params.get('service');

function show(id, text, ok) {
  const el = $(id);
  el.textContent = text;
  el.className = ok === undefined ? 'muted' : ok ? 'ok' : 'bad';
}

function logFrame(direction, text) {
  const li = document.createElement('li');
  li.className = direction;
  li.textContent = text;
  $('log').append(li);
  li.scrollIntoView({ block: 'nearest' });
}

async function run(id, fn) {
  if (!client) return show(id, 'connect first', false);
  try {
    await fn();
  } catch (e) {
    show(id, e.message, false);
  }
}

$('connect').onclick = async () => {
  show('status', 'connecting…');
  try {
    client = await connect($('url').value, { onFrame: logFrame });
    show('status', 'connected', true);
    client.ws.addEventListener('close', () => show('status', 'disconnected', false));
  } catch (e) {
    client = null;
    show('status', `${e.message} (refused: check the token and the allowed origins)`, false);
  }
};

const alias = () => $('alias').value;

$('attach').onclick = () => run('reader', async () => {
  const ok = await client.connectToReader(alias());
  show('reader', ok ? `attached: ${await client.getDeviceName(alias())}` : 'no reader', ok);
});

$('open').onclick = () => run('reader', async () => {
  const ok = await client.connectToCard(alias());
  show('reader', ok ? 'card open' : 'no card', ok);
});

$('closeCard').onclick = () => run('reader', async () => {
  await client.disconnectFromCard(alias());
  show('reader', 'card closed');
});

$('send').onclick = () => run('sw', async () => {
  const response = await client.sendRawCmd(alias(), $('apdu').value);
  $('response').textContent = toHex(response);
  const name = statusWordName(response);
  show('sw', name, name === 'Success' || response[response.length - 2] === 0x61);
});

const limit = () => Number($('timeout').value) || 0;
$('waitIn').onclick = () => run('wait', async () => {
  show('wait', 'waiting for a card…');
  const seen = await client.waitCardInsertion(alias(), limit());
  show('wait', seen ? 'card presented' : 'no card within the time limit', seen);
});
$('waitOut').onclick = () => run('wait', async () => {
  show('wait', 'waiting for removal…');
  const seen = await client.waitCardRemoval(alias(), limit());
  show('wait', seen ? 'card removed' : 'still there at the time limit', seen);
});

$('encode').onclick = () => run('job', async () => {
  const { processId, outcome } = await client.encodeFromQueue($('template').value, null);
  show('job', `${processId}: running…`);
  try {
    const done = await outcome;
    show('job', `${processId}: completed (${done.state})`, true);
  } catch (e) {
    show('job', `${processId}: ${e.message}`, false);
  }
});
