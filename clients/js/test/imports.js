// The client's modules and what each imports, read by the TypeScript
// compiler's own scan of a file (comments and strings are not imports). A
// declaration file's import of "./x.js" is of "./x.d.ts". Only helpers.
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

/**
 * The import graph of the modules and declarations in dir: a Map from each
 * file's name to {relative: the files of dir it imports, in order; other: what
 * else it imports, by the name it gives}. A relative import whose file is
 * not there is kept under other.
 */
export function importGraph(dir) {
  const graph = new Map();
  const names = fs.readdirSync(dir).filter((f) => f.endsWith('.js') || f.endsWith('.d.ts')).sort();
  for (const name of names) {
    const info = ts.preProcessFile(fs.readFileSync(path.join(dir, name), 'utf8'), true, true);
    const relative = [];
    const other = [];
    for (const { fileName } of info.importedFiles) {
      let target = null;
      if (fileName.startsWith('./')) {
        target = fileName.slice(2);
        if (name.endsWith('.d.ts')) target = target.replace(/\.js$/, '.d.ts');
      }
      if (target && names.includes(target)) relative.push(target);
      else other.push(fileName);
    }
    graph.set(name, { relative, other });
  }
  return graph;
}

/** The circles of imports in graph, each as the files along it, the first again at its end. */
export function circles(graph) {
  const found = [];
  const state = new Map(); // name -> 'open' while on the path, 'done' after
  const pathNow = [];
  const visit = (name) => {
    state.set(name, 'open');
    pathNow.push(name);
    for (const next of graph.get(name).relative) {
      if (state.get(next) === 'open') found.push([...pathNow.slice(pathNow.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    pathNow.pop();
    state.set(name, 'done');
  };
  for (const name of graph.keys()) if (!state.has(name)) visit(name);
  return found;
}

/** The files reachable from the given ones, those included. */
export function reachable(graph, from) {
  const seen = new Set();
  const visit = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    for (const next of graph.get(name)?.relative ?? []) visit(next);
  };
  for (const name of from) visit(name);
  return seen;
}
