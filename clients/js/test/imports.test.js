// How the client's modules stand on one another: no circle of imports (of the
// modules, nor of their declarations), nothing imported but the client's own
// files by relative path (a page loads them by their paths, and the client
// has no runtime dependency), every file reached from an entry point of the
// package, and every import naming what its module exports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

import { packageDir } from './service.js';
import { importGraph, circles, reachable } from './imports.js';
import { fileLimit } from './limits.js';

fileLimit(60_000);

const srcDir = path.join(packageDir, 'src');

// The files package.json names as its entry points, by their names in src/.
function entryFiles() {
  const { exports } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  return Object.values(exports).flatMap((e) => (typeof e === 'string' ? [e] : Object.values(e)))
    .filter((f) => f.startsWith('./src/')).map((f) => f.slice('./src/'.length));
}

test('the modules and their declarations import one another without a circle', { timeout: 20000 }, () => {
  const graph = importGraph(srcDir);
  assert.ok(graph.size > 0);
  assert.deepEqual(circles(graph).map((c) => c.join(' -> ')), []);
  const outside = [...graph].filter(([, { other }]) => other.length).map(([name, { other }]) => `${name}: ${other}`);
  assert.deepEqual(outside, [], 'relative imports of files in src/ only');
  const entries = entryFiles();
  assert.ok(entries.includes('index.js') && entries.includes('polyfill.d.ts'), String(entries));
  const unused = [...graph.keys()].filter((name) => !reachable(graph, entries).has(name));
  assert.deepEqual(unused, [], 'every file is reached from an entry point');
});

// What the compiler finds of names, and only of names, in the modules as
// they are: a name used and declared nowhere, an import of what a module does
// not export or of a module that is not there, a name declared twice, one
// imported or declared and never used.
const NAME_FAULTS = new Set([2300, 2304, 2305, 2307, 2451, 2552, 2614, 2724, 6133, 6192, 6196, 6198]);

test('each module imports only what another exports, and uses every name it declares', { timeout: 30000 }, () => {
  const files = fs.readdirSync(srcDir).filter((f) => f.endsWith('.js')).map((f) => path.join(srcDir, f));
  const program = ts.createProgram({
    rootNames: files,
    options: {
      allowJs: true, checkJs: true, noEmit: true, noUnusedLocals: true, noUnusedParameters: false,
      target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext,
      lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'], types: [],
    },
  });
  // Each module is read as JavaScript: the declarations beside some are checked by types.test.js.
  const ownFiles = program.getSourceFiles().filter((f) => f.fileName.startsWith(srcDir) && f.fileName.endsWith('.js'));
  assert.equal(ownFiles.length, files.length, 'every module read as itself, not through its declarations');
  const faults = ts.getPreEmitDiagnostics(program).filter((d) => NAME_FAULTS.has(d.code)).map((d) => {
    const where = d.file ? `${path.basename(d.file.fileName)}:${d.file.getLineAndCharacterOfPosition(d.start).line + 1}` : '';
    return `${where} TS${d.code} ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`;
  });
  assert.deepEqual(faults, []);
});
