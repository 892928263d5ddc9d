// A client given no address finds the service on the ports it picks from
// (5200 to 5299) by their /health, and finds it again there when it comes
// back on another one. Those ports may be taken on this machine: as root this
// file runs itself again inside a network namespace of its own (unshare -n),
// where they are all free; otherwise it skips. The second run, with
// CORVANE_DISCOVERY set, does the work and exits non-zero on a failed check.
import { execFile, execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { isRoot } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(120_000);

const self = fileURLToPath(import.meta.url);

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

async function inside() {
  const assert = (await import('node:assert/strict')).default;
  const { connect, findService } = await import('../src/index.js');
  const { startMock, until, MOCK_READERS } = await import('./service.js');
  execFileSync('ip', ['link', 'set', 'lo', 'up']);

  // 5200: another program's web server, whose /health is not the service's.
  const other = await listen(http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<p>healthy</p>');
  }), 5200);
  let svc = await startMock([], { port: 'auto' });
  assert.equal(svc.port, 5201);
  assert.equal(await findService(), 'ws://127.0.0.1:5201/ws');
  const c = await connect({ reconnect: { initialDelayMs: 20, maxDelayMs: 100 } });
  const back = new Promise((resolve) => c.addEventListener('reconnect', resolve, { once: true }));
  let blocker;
  try {
    assert.equal(c.url, 'ws://127.0.0.1:5201/ws');
    assert.equal(await c.attachReader('r', MOCK_READERS[1]), true);

    // Back on another port: 5201 is held by something else meanwhile.
    await svc.stop();
    blocker = await listen(net.createServer((s) => s.destroy()), 5201);
    svc = await startMock([], { port: 'auto' });
    assert.equal(svc.port, 5202);
    const e = await back;
    assert.equal(e.url, 'ws://127.0.0.1:5202/ws');
    assert.equal(c.url, 'ws://127.0.0.1:5202/ws');
    assert.deepEqual(e.attached.map((a) => [a.alias, a.reader, a.ok]), [['r', MOCK_READERS[1], true]]);
    assert.equal(await c.getDeviceName('r'), MOCK_READERS[1]);
    await until(async () => (await svc.info()).clientCount === 1, 'the client on the new port');

    await assert.rejects(findService({ from: 5290, to: 5299 }), {
      code: 'NOT_FOUND', message: 'no Corvane service answers on 127.0.0.1: nothing accepts connections on port ' +
        '5290, where a service that picks its own port would be',
    });
    await assert.rejects(connect({ find: { from: 5203, to: 5210 } }), { code: 'NOT_FOUND' });
  } finally {
    c.close();
    await svc.stop();
    other.close();
    blocker?.close();
  }
}

if (process.env.CORVANE_DISCOVERY) {
  await inside();
} else {
  const { test } = await import('node:test');
  const canUnshare = () => {
    if (!isRoot) return false;
    try {
      execFileSync('unshare', ['-n', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  test('no address given: found on the ports the service picks from, and found again there', {
    skip: !canUnshare() && 'the ports from 5200 on may be taken here, and only root can give the test a network ' +
      'namespace of its own',
    timeout: 60000,
  }, async () => {
    const env = { ...process.env, CORVANE_DISCOVERY: '1' };
    await promisify(execFile)('unshare', ['-n', '--', process.execPath, self], { env, timeout: 50000 });
  });
}
