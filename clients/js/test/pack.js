// Packs the package with npm and installs it into a scratch project, from
// local files only. Only helpers.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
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
