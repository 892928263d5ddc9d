// Web sites of the test's own, for pages that are not of this device: an
// https server on 127.0.0.1 with a certificate made for the sites' names
// (openssl), which Chromium is told to trust and to resolve to 127.0.0.1; and
// a desktop to ask, a session bus of the test's own (dbus-daemon) with the
// tests' notification service on it (fake_notifications, built beside the
// binary), answering every question with one action. Only helpers.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { started, stopChild } from './limits.js';
import { binary, packageDir, until } from './service.js';

const fakeDesktop = path.join(path.dirname(binary), 'support/fake_notifications');

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** What this machine lacks for sites (and, with desktop, a desktop to ask), as a skip reason, or false. */
export function sitesMissing({ desktop = false } = {}) {
  const missing = [!have('openssl') && 'openssl', desktop && !have('dbus-daemon') && 'dbus-daemon',
    desktop && !fs.existsSync(fakeDesktop) && fakeDesktop].filter(Boolean);
  return missing.length ? `needs ${missing.join(', ')}` : false;
}

/**
 * An https server on 127.0.0.1 for the given host names, its certificate
 * made in dir: it serves the client's modules at /src/ and the given pages
 * by path (a function of the request's URL, or a text). Resolves to {port,
 * origin(host), chromiumArgs: what makes Chromium trust it and find the
 * names, close()}.
 */
export async function serveSites(dir, hosts, pages) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${dir}/key.pem`, '-out', `${dir}/cert.pem`, '-days', '1', '-subj', `/CN=${hosts[0]}`,
    '-addext', `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`], { stdio: 'ignore' });
  // The hash of the certificate's key, which Chromium is told to trust.
  const spki = execFileSync('sh', ['-c', `openssl x509 -in "${dir}/cert.pem" -pubkey -noout | ` +
    'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']).toString().trim();
  const sources = Object.fromEntries(fs.readdirSync(path.join(packageDir, 'src'))
    .filter((f) => f.endsWith('.js')).map((f) => [`/src/${f}`, fs.readFileSync(path.join(packageDir, 'src', f))]));
  const server = https.createServer({ key: fs.readFileSync(`${dir}/key.pem`), cert: fs.readFileSync(`${dir}/cert.pem`) },
    (req, res) => {
      const url = new URL(req.url, `https://${req.headers.host}`);
      const page = pages[url.pathname];
      if (page !== undefined) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(typeof page === 'function' ? page(url) : page);
      } else if (sources[url.pathname]) {
        res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(sources[url.pathname]);
      } else {
        res.writeHead(404).end();
      }
    });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    origin: (host) => `https://${host}:${port}`,
    chromiumArgs: [`--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1`).join(',')}`,
      `--ignore-certificate-errors-spki-list=${spki}`],
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

// A program of the test's, with its output kept.
function run(cmd, args) {
  const child = started(spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  return child;
}

/**
 * A desktop in dir that answers each question with action ("session",
 * "always", "deny"): {env (what a service is started with to ask it and to
 * keep its origin store in dir), questions() (the summary and body of each,
 * a line each), stop()}.
 */
export async function startDesktop(dir, action) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(`${dir}/bus.conf`, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  const address = `unix:path=${dir}/bus`;
  const bus = run('dbus-daemon', [`--config-file=${dir}/bus.conf`, '--nofork', '--print-address=1']);
  let desktop = null;
  const stop = async () => {
    await stopChild(desktop, 'SIGTERM');
    await stopChild(bus, 'SIGTERM');
  };
  try {
    await until(() => bus.out.includes(address), 'the session bus');
    desktop = run(fakeDesktop, [address, action]);
    await until(() => desktop.out.includes('ready\n'), 'the notification service');
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    env: { XDG_CONFIG_HOME: `${dir}/config`, DBUS_SESSION_BUS_ADDRESS: address },
    questions: () => desktop.out.replace(/^ready\n/, ''),
    stop,
  };
}
