// The console: one connection to one service at a time. The client
// reconnects with back-off when it drops and attaches again what was
// attached; a first connection to a service that is not running (yet) is
// tried again the same way. An open card ends with its connection, so a drop
// marks it, and what was shown from before, as such.
import { connect, toHex, hex, statusWordName } from '../../clients/js/src/index.js';

window.corvaneConsoleReady = true;

const $ = (id) => document.getElementById(id);
const MOCK_READERS = ['ACS ACR122U PICC Interface', 'Gemalto PC Twin Reader', 'SCR3310 USB Smart Card Reader'];
const RECONNECT = { initialDelayMs: 250, maxDelayMs: 5000 };
const LOG_MAX = 300;

const state = {
  url: null, // the service this page talks to
  wanted: false, // keep a connection to it
  client: null, // the client, open or reconnecting
  connecting: null, // the first connection being opened
  retry: null, // {timer}: the next try of a first connection
  attempt: 0, // first-connection tries that failed
  mode: null, // {mode: 'mock' | 'pc/sc'}, from the reader names
  readers: [],
  attached: null, // {alias, name, lost}
  wait: null, // {controller, kind}
  stopWatching: null,
  shownFailure: '',
};

// ?service=ws://127.0.0.1:5201/ws fills in the address.
const params = new URLSearchParams(location.search);
if (params.get('service')) $('url').value = params.get('service');

// --- display helpers ---------------------------------------------------------

function show(id, text, kind) {
  const el = $(id);
  el.hidden = false;
  el.textContent = text;
  el.className = kind ?? 'muted';
}

function logFrame(direction, text) {
  const log = $('log');
  const li = document.createElement('li');
  li.className = direction;
  li.textContent = text;
  log.append(li);
  while (log.childElementCount > LOG_MAX) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
}
function logMark(text) {
  const li = document.createElement('li');
  li.className = 'mark';
  li.textContent = `${text} at ${new Date().toLocaleTimeString()}`;
  $('log').append(li);
  $('log').scrollTop = $('log').scrollHeight;
}
$('clearLog').onclick = () => $('log').replaceChildren();

const connected = () => state.client?.open === true;
const isMock = () => state.mode?.mode === 'mock';

function setControls() {
  const on = connected();
  const attached = on && state.attached && !state.attached.lost;
  $('disconnect').disabled = !state.wanted && !on;
  for (const id of ['open', 'closeCard', 'reconnect', 'refresh', 'begin', 'end', 'send', 'waitIn', 'waitOut']) {
    $(id).disabled = !attached;
  }
  $('waitIn').disabled = $('waitOut').disabled = !attached || !!state.wait;
  $('encode').disabled = !on;
  $('cancelWait').hidden = !state.wait;
  for (const b of document.querySelectorAll('#readers button')) b.disabled = !on;
}

function showMode() {
  const badge = $('mode');
  if (!state.mode) {
    badge.hidden = true;
    return;
  }
  badge.hidden = false;
  badge.className = `badge ${state.mode.mode === 'mock' ? 'mock' : 'real'}`;
  badge.textContent = state.mode.mode === 'mock' ? 'mock service' : 'PC/SC readers';
  badge.title = 'recognised by its reader names';
}

async function failure(what, reason) {
  // Calls that answer false or "" leave their reason with the service.
  let e = reason;
  if (!e && connected()) {
    try {
      e = await state.client.lastError();
    } catch {}
  }
  const text = e?.message
    ? `${e.method || what}: ${e.message}${e.code ? ` (${e.code})` : ''}`
    : `${what} failed; the service kept no reason`;
  state.shownFailure = e?.message ? `${e.method}|${e.message}` : state.shownFailure;
  showFailure(text);
  return text;
}

function showFailure(text) {
  show('failure', text, 'bad');
  $('failureTime').textContent = `at ${new Date().toLocaleTimeString()}`;
}

// --- the connection ------------------------------------------------------------

const seconds = (ms) => `${(ms / 1000).toFixed(ms < 1000 ? 2 : 1)} s`;

$('connect').onclick = () => {
  const url = $('url').value.trim();
  if (url === state.url && (state.client || state.connecting || state.retry)) {
    // One socket per service: this one is open, or being opened.
    $('hint').hidden = false;
    $('hint').textContent = connected() ? `already connected to ${url}` : `already connecting to ${url}`;
    clearTimeout(state.hintTimer);
    state.hintTimer = setTimeout(() => { $('hint').hidden = true; }, 5000);
    return;
  }
  if (state.url && url !== state.url) drop();
  state.url = url;
  state.wanted = true;
  state.attempt = 0;
  $('hint').hidden = true;
  openFirst();
};

// The note under the address lasts until the next click elsewhere.
document.addEventListener('click', (e) => {
  if (e.target.id !== 'connect' && e.target.tagName === 'BUTTON') $('hint').hidden = true;
});

$('disconnect').onclick = () => {
  drop();
  show('status', 'disconnected');
  setControls();
};

// Ends the connection for good (no reconnection).
function drop() {
  state.wanted = false;
  if (state.retry) clearTimeout(state.retry.timer);
  state.retry = null;
  const c = state.client;
  state.client = null;
  state.stopWatching = null;
  if (c) {
    invalidate('the connection was closed');
    c.close();
  }
}

async function openFirst() {
  const url = state.url;
  show('status', state.attempt ? `trying ${url} again (attempt ${state.attempt + 1})…` : `connecting to ${url}…`,
    state.attempt ? 'warn' : 'muted');
  const pending = connect(url, { onFrame: logFrame, reconnect: RECONNECT });
  state.connecting = pending;
  let client;
  try {
    client = await pending;
  } catch (e) {
    if (state.connecting === pending) state.connecting = null;
    if (!state.wanted || state.url !== url) return;
    if (e.status === 0) {
      // Nothing answers yet: the service may be starting.
      const delay = Math.min(RECONNECT.initialDelayMs * 2 ** state.attempt, RECONNECT.maxDelayMs);
      state.attempt++;
      show('status', `${e.message}; trying again in ${seconds(delay)} (attempt ${state.attempt})`, 'bad');
      state.retry = { timer: setTimeout(() => { state.retry = null; if (state.wanted) openFirst(); }, delay) };
      return;
    }
    // A refusal stays a refusal until the service or its options change;
    // its message says which.
    state.wanted = false;
    show('status', e.message, 'bad');
    setControls();
    return;
  }
  if (state.connecting === pending) state.connecting = null;
  if (!state.wanted || state.url !== url || state.client) {
    client.close();
    return;
  }
  state.client = client;
  state.attempt = 0;
  client.on('close', (e) => onClosed(client, e));
  client.on('reconnecting', (e) => onReconnecting(client, e));
  client.on('reconnect', (e) => onReconnected(client, e));
  logMark(`connected to ${url}`);
  show('status', `connected to ${url}`, 'ok');
  setControls();
  await refreshReaders();
  try {
    // Kept by the client across reconnections.
    state.stopWatching = await client.watchReaders(onReaderEvent);
  } catch (e) {
    if (client.open) $('readersNote').textContent = `not watching: ${e.message}`;
  }
}

const closeText = (e) => `code ${e.code}${e.reason ? `: ${e.reason}` : ''}`;

function onClosed(client, e) {
  if (state.client !== client) return;
  logMark(`the connection closed (${closeText(e)})`);
  invalidate('the connection to the service closed');
  if (e.reconnecting) {
    show('status', `connection lost (${closeText(e)}): reconnecting…`, 'bad');
  } else {
    state.client = null;
    state.stopWatching = null;
    show('status', 'disconnected');
  }
  setControls();
}

function onReconnecting(client, e) {
  if (state.client !== client) return;
  show('status', `connection lost: reconnecting in ${seconds(e.delayMs)} (attempt ${e.attempt})`, 'bad');
  // Why the last attempt failed; the first follows the close itself.
  if (e.attempt > 1) {
    $('hint').hidden = false;
    $('hint').textContent = `last attempt: ${e.error.message}`;
  }
}

function onReconnected(client, e) {
  if (state.client !== client) return;
  $('hint').hidden = true;
  logMark(`reconnected to ${e.url}`);
  const again = e.attached.filter((a) => a.ok).map((a) => a.alias);
  show('status', `reconnected to ${e.url}${again.length ? `: attached again ${again.join(', ')}` : ''}`, 'ok');
  const mine = state.attached && e.attached.find((a) => a.alias === state.attached.alias);
  if (mine?.ok) {
    state.attached.lost = false;
    show('reader', `${mine.alias}: ${mine.reader}`, 'ok');
    if (mine.cardWasOpen) note('cardNote', 'the card was closed with the old connection: open it again', 'warn');
    refreshStatus().catch(() => {});
  } else if (state.attached) {
    show('reader', `${state.attached.alias} (${state.attached.name}): not attached again; attach it from the list`, 'stale');
  }
  refreshReaders();
  setControls();
}

// What the service held for the connection is gone: say so where it is shown.
function invalidate(why) {
  if (state.attached && !state.attached.lost) {
    state.attached.lost = true;
    show('reader', `${state.attached.alias} (${state.attached.name}): lost when ${why}`, 'stale');
  }
  const cardState = $('cardState');
  if (cardState.textContent !== '–' && !cardState.classList.contains('stale')) {
    show('cardState', `unknown: ${cardState.textContent} before ${why}`, 'stale');
    $('atr').classList.add('stale');
  }
  if ($('response').textContent !== '–' && !$('response').classList.contains('stale')) {
    $('response').classList.add('stale');
    $('sw').className = 'stale';
    note('responseNote', `answer from before ${why}`, 'stale');
  }
  if (state.wait) {
    state.wait = null;
    show('wait', `wait ended: ${why}`, 'bad');
  }
  for (const tr of document.querySelectorAll('#readers tbody tr')) tr.classList.add('stale');
  $('readersNote').textContent = 'as last seen';
}

function note(id, text, kind) {
  const el = $(id);
  el.hidden = !text;
  el.textContent = text ?? '';
  el.className = `small ${kind ?? 'muted'}`;
}

// The service's /info would say, but a page of another origin than the
// service cannot read it: mock readers have names of their own.
function detectMode(list) {
  const mock = list.length === MOCK_READERS.length && list.every((r, i) => r.name === MOCK_READERS[i]);
  state.mode = { mode: mock ? 'mock' : 'pc/sc' };
  showMode();
}

// --- readers -------------------------------------------------------------------

async function refreshReaders() {
  const client = state.client;
  if (!client) return;
  let list;
  try {
    list = await client.listReaders();
  } catch (e) {
    if (client.open) $('readersNote').textContent = e.message;
    return;
  }
  if (client !== state.client) return;
  state.readers = list;
  detectMode(list);
  renderReaders();
  $('readersNote').textContent = list.length ? `${list.length} listed, watching for changes` : 'no reader on this workstation';
}

function renderReaders() {
  const body = $('readers').tBodies[0];
  body.replaceChildren();
  if (!state.readers.length) {
    const tr = body.insertRow();
    tr.className = 'empty';
    const td = tr.insertCell();
    td.colSpan = 4;
    td.className = 'muted';
    td.textContent = 'no reader';
  }
  for (const r of state.readers) {
    const tr = body.insertRow();
    tr.dataset.reader = r.name;
    if (state.attached && !state.attached.lost && state.attached.name === r.name) tr.classList.add('attached');
    tr.insertCell().textContent = r.name;
    const card = tr.insertCell();
    card.textContent = r.cardPresent ? 'card' : 'empty';
    card.className = r.cardPresent ? 'card-state present' : 'card-state muted';
    const atr = tr.insertCell();
    atr.className = 'atr';
    atr.textContent = r.atr.length ? toHex(r.atr) : '';
    const actions = tr.insertCell();
    actions.className = 'actions';
    const attach = document.createElement('button');
    attach.textContent = 'Attach';
    attach.className = 'attach';
    attach.onclick = () => attachReader(r.name);
    actions.append(attach);
    if (isMock()) {
      const sim = document.createElement('button');
      sim.className = 'simulate';
      sim.textContent = r.cardPresent ? 'Take card out' : 'Put card in';
      sim.title = 'mock service only: SimulateCard';
      sim.onclick = () => simulate(r.name, !r.cardPresent);
      actions.append(sim);
    }
  }
  setControls();
}

function onReaderEvent(e) {
  const time = new Date().toLocaleTimeString();
  $('readersNote').textContent = `${e.type} on ${e.reader} at ${time}`;
  if (e.type === 'ReaderAdded' || e.type === 'ReaderRemoved') {
    refreshReaders();
  } else {
    const r = state.readers.find((x) => x.name === e.reader);
    if (r) {
      r.cardPresent = e.type === 'CardInserted';
      r.atr = e.atr;
      renderReaders();
    } else {
      refreshReaders();
    }
  }
  if (state.attached && !state.attached.lost && state.attached.name === e.reader) refreshStatus().catch(() => {});
}

async function simulate(name, present) {
  await run('readersNote', async () => {
    if (!(await state.client.simulateCard(name, present))) await failure('SimulateCard');
  });
}

async function attachReader(name) {
  const alias = $('alias').value.trim();
  await run('reader', async () => {
    const ok = await state.client.attachReader(alias, name);
    if (!ok) {
      show('reader', `could not attach ${name}`, 'bad');
      await failure('AttachReader');
      return;
    }
    state.attached = { alias, name };
    show('reader', `${alias}: ${name}`, 'ok');
    renderReaders();
    await refreshStatus();
  });
}

// --- the attached reader and its card --------------------------------------------

const alias = () => state.attached?.alias ?? $('alias').value.trim();

async function refreshStatus() {
  const client = state.client;
  if (!client || !state.attached) return;
  const st = await client.getCardStatus(state.attached.alias);
  if (client !== state.client) return;
  if (!st) {
    show('cardState', 'the alias is not attached', 'bad');
    setAtr(null);
    return;
  }
  if (!st.cardPresent) show('cardState', st.connected ? 'open, but the card is gone' : 'no card in the reader', st.connected ? 'bad' : 'muted');
  else if (st.connected) show('cardState', `card open (${st.protocol || 'no protocol'})`, isMock() ? 'mock' : 'ok');
  else show('cardState', 'card present, not open');
  setAtr(st.atr);
}

function setAtr(atr) {
  $('atr').textContent = atr?.length ? toHex(atr) : '–';
  $('atr').className = '';
}

// Runs a handler, showing what went wrong in `id` and in the failure box.
async function run(id, fn) {
  if (!connected()) {
    show(id, 'not connected', 'bad');
    return;
  }
  try {
    await fn();
  } catch (e) {
    show(id, e.message, 'bad');
    if (e.reason) await failure('', e.reason);
  }
}

$('open').onclick = () => run('cardNote', async () => {
  note('cardNote', '');
  if (!(await state.client.connectToCard(alias()))) await failure('ConnectToCard');
  await refreshStatus();
});

$('closeCard').onclick = () => run('cardNote', async () => {
  note('cardNote', '');
  await state.client.disconnectFromCard(alias());
  await refreshStatus();
});

$('reconnect').onclick = () => run('cardNote', async () => {
  show('cardNote', 'reconnecting the card…');
  const ok = await state.client.reconnectToCard(alias());
  show('cardNote', ok ? 'card reconnected' : 'could not reconnect the card', ok ? 'muted' : 'bad');
  if (!ok) await failure('ReconnectToCard');
  await refreshStatus();
});

$('refresh').onclick = () => run('cardState', refreshStatus);

for (const [id, method, label] of [['begin', 'beginTransaction', 'transaction begun'], ['end', 'endTransaction', 'transaction ended']]) {
  $(id).onclick = () => run('cardNote', async () => {
    const ok = await state.client[method](alias());
    show('cardNote', ok ? label : `${label.replace(/ .*/, '')}: refused`, ok ? 'muted' : 'bad');
    if (!ok) await failure(method[0].toUpperCase() + method.slice(1));
  });
}

// --- APDUs -------------------------------------------------------------------------

function showResponse(response) {
  $('response').textContent = toHex(response);
  $('response').className = '';
  const name = statusWordName(response);
  const sw1 = response[response.length - 2];
  if (isMock()) {
    // A mock service answers 61 00 to any command: no card said anything.
    show('sw', name, 'mock');
    note('responseNote', 'mock answer: a mock service answers 61 00 to every command, whatever it is', 'mock');
    return;
  }
  const kind = name === 'Success' || sw1 === 0x61 ? 'ok' : sw1 === 0x62 || sw1 === 0x63 ? 'warn' : 'bad';
  show('sw', name, kind);
  note('responseNote', '');
}

$('send').onclick = () => run('sw', async () => {
  let bytes;
  try {
    bytes = hex($('apdu').value);
  } catch (e) {
    // The answer shown was to another command: not to this input.
    $('response').textContent = '–';
    $('response').className = '';
    note('responseNote', '');
    show('sw', e.message, 'bad');
    return;
  }
  if (state.wait) {
    // The service answers a connection's requests in order: this one waits its turn.
    $('response').textContent = '…';
    $('response').className = 'queued';
    show('sw', `queued behind the running wait: it goes to the card when the wait ends (Cancel ends it now)`, 'queued');
    note('responseNote', '');
  } else {
    $('response').textContent = '…';
    $('response').className = '';
    show('sw', 'sent');
    note('responseNote', '');
  }
  try {
    showResponse(await state.client.sendRawCmd(alias(), bytes));
  } catch (e) {
    $('response').textContent = '–';
    $('response').className = '';
    note('responseNote', '');
    throw e;
  }
});

// --- waits ---------------------------------------------------------------------------

const limit = () => Number($('timeout').value) || 0;

async function startWait(kind) {
  if (state.wait || !connected()) return;
  const client = state.client;
  const controller = new AbortController();
  const insertion = kind === 'insertion';
  const wait = { controller, kind };
  state.wait = wait;
  const ms = limit();
  show('wait', `${insertion ? 'waiting for a card' : 'waiting for removal'} on ${alias()}${ms ? ` (up to ${ms} ms)` : ' (no time limit)'}…`, 'running');
  setControls();
  try {
    const opts = { timeoutMs: ms, signal: controller.signal };
    const seen = insertion ? await client.waitCardInsertion(alias(), opts) : await client.waitCardRemoval(alias(), opts);
    if (state.wait !== wait) return;
    if (seen) {
      show('wait', insertion ? 'card presented' : 'card removed', isMock() ? 'mock' : 'ok');
      if (isMock()) $('wait').textContent += ' (a mock wait ends at once)';
    } else {
      show('wait', insertion ? 'no card came within the time limit' : 'the card was still there at the time limit', 'bad');
      const e = await client.lastError();
      const method = insertion ? 'WaitCardInsertion' : 'WaitCardRemoval';
      if (e.method === method && `${e.method}|${e.message}` !== state.shownFailure) await failure(method, e);
    }
  } catch (e) {
    if (state.wait !== wait) return;
    if (e.name === 'AbortError') show('wait', 'wait cancelled');
    else show('wait', `wait ended: ${e.message}`, 'bad');
  } finally {
    if (state.wait === wait) state.wait = null;
    setControls();
    if (client === state.client) refreshStatus().catch(() => {});
  }
}

$('waitIn').onclick = () => startWait('insertion');
$('waitOut').onclick = () => startWait('removal');
$('cancelWait').onclick = () => state.wait?.controller.abort();

// --- encoding jobs ---------------------------------------------------------------------

$('encode').onclick = () => run('job', async () => {
  const { processId, outcome } = await state.client.encodeFromQueue($('template').value, null);
  show('job', `${processId}: running…`, 'running');
  try {
    const done = await outcome;
    show('job', `${processId}: completed (${done.state})`, isMock() ? 'mock' : 'ok');
  } catch (e) {
    show('job', `${processId}: ${e.message}`, 'bad');
    showFailure(`EncodeFromQueue: ${e.message}`);
  }
});

setControls();
