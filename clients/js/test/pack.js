// Packs the package with npm and installs it into a scratch project, from
// local files only; serves packed packages to npm as a registry of its own on
// 127.0.0.1, for commands that name a package. Only helpers.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';

import { packageDir } from './service.js';

const run = promisify(execFile);

/** `npm pack` of this package into dir; resolves to the tarball's path. */
export async function packPackage(dir) {
  const { stdout } = await run('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: packageDir });
  const file = path.join(dir, stdout.trim().split('\n').pop());
  const { version } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  if (path.basename(file) !== `corvane-client-${version}.tgz`) throw new Error(`npm pack made ${file}`);
  return file;
}

/** `npm pack` of the ws package the tests installed, into dir. */
export async function packWs(dir) {
  const { stdout } = await run('npm', ['pack', '--silent', '--pack-destination', dir],
    { cwd: path.join(packageDir, 'node_modules/ws') });
  return path.join(dir, stdout.trim().split('\n').pop());
}

/** `npm install` of local tarballs or folders into project, without the network. */
export async function installInto(project, sources, extra = []) {
  const manifest = path.join(project, 'package.json');
  if (!fs.existsSync(manifest)) {
    fs.writeFileSync(manifest, JSON.stringify({ name: 'scratch', version: '1.0.0', private: true, type: 'module' }));
  }
  await run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts', '--loglevel=error',
    ...extra, ...sources], { cwd: project, timeout: 60000 });
}

/**
 * A registry on 127.0.0.1 that serves each of the given packed packages
 * ({manifest: its package.json, tarball: its path}) by name, as npm asks for
 * them. Resolves to {url, close()}.
 */
export async function serveRegistry(packages) {
  const byName = new Map(packages.map((p) => [p.manifest.name, p]));
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const name = decodeURIComponent(url.pathname.slice(1));
    const pkg = byName.get(name);
    if (pkg) {
      const { version } = pkg.manifest;
      const data = fs.readFileSync(pkg.tarball);
      const integrity = `sha512-${crypto.createHash('sha512').update(data).digest('base64')}`;
      const tarball = `http://127.0.0.1:${server.address().port}/-/${path.basename(pkg.tarball)}`;
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
        name, 'dist-tags': { latest: version },
        versions: { [version]: { ...pkg.manifest, dist: { tarball, integrity } } },
      }));
      return;
    }
    const file = packages.find((p) => `/-/${path.basename(p.tarball)}` === url.pathname);
    if (file) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(fs.readFileSync(file.tarball));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":"not found"}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

/** The ws package the tests installed, packed into dir, as serveRegistry takes it. */
export async function wsForRegistry(dir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'node_modules/ws/package.json'), 'utf8'));
  for (const k of Object.keys(manifest)) if (k.startsWith('_')) delete manifest[k];
  return { manifest, tarball: await packWs(dir) };
}
