// The declarations as a program's compiler reads them: typed uses of every
// export (test/types/), through the package's own entry points, compiled with
// the strictest checks for a window and for a worker; and what each declared
// export is, held against what the module exports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

import { packageDir } from './service.js';
import { fileLimit } from './limits.js';

fileLimit(120_000);

const typesDir = path.join(packageDir, 'test/types');

function report(diagnostics) {
  return diagnostics.map((d) => {
    const where = d.file
      ? `${path.relative(packageDir, d.file.fileName)}:${d.file.getLineAndCharacterOfPosition(d.start).line + 1} `
      : '';
    return `${where}TS${d.code} ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`;
  });
}

function compile(config) {
  const parsed = ts.getParsedCommandLineOfConfigFile(path.join(typesDir, config), {}, {
    ...ts.sys, onUnRecoverableConfigFileDiagnostic: (d) => { throw new Error(report([d]).join('\n')); },
  });
  assert.deepEqual(report(parsed.errors), [], config);
  const program = ts.createProgram({ rootNames: parsed.fileNames, options: parsed.options });
  return { program, diagnostics: report(ts.getPreEmitDiagnostics(program)) };
}

for (const [where, config] of [['a window', 'window.json'], ['a worker', 'worker.json']]) {
  test(`the declarations compile strictly with the typed uses, in ${where}`, { timeout: 60000 }, () => {
    const { program, diagnostics } = compile(config);
    assert.deepEqual(diagnostics, []);
    // Through the package's name, as a program imports it: its own declarations, each of them.
    const declarations = program.getSourceFiles().map((f) => path.relative(packageDir, f.fileName))
      .filter((f) => f.startsWith('src/')).sort();
    assert.deepEqual(declarations, ['src/codes.js', 'src/index.d.ts', 'src/polyfill.d.ts', 'src/smartcard.d.ts']);
  });
}

// What the code is, by the name it exports: a class, a function or a value.
const kindOf = (v) => (typeof v !== 'function' ? 'value'
  : /^class\b/.test(Function.prototype.toString.call(v)) ? 'class' : 'function');
// The platform's classes that the client's extend: what they define is the platform's.
const BASES = new Set([Object, Error, Event, EventTarget, DOMException].map((c) => c.prototype));

// The members a class of the client defines on its prototypes (methods and
// accessors, its own and its client base classes'), by name: 'method' or 'accessor'.
function membersOf(cls) {
  const members = new Map();
  for (let p = cls.prototype; p && !BASES.has(p); p = Object.getPrototypeOf(p)) {
    for (const name of Object.getOwnPropertyNames(p)) {
      if (name === 'constructor' || members.has(name)) continue;
      const d = Object.getOwnPropertyDescriptor(p, name);
      members.set(name, typeof d.value === 'function' ? 'method' : d.get ? 'accessor' : 'value');
    }
  }
  return members;
}

// Whether a property of that name is a function anywhere up the prototype
// chain, built-in bases included (addEventListener), without calling a getter.
function hasMethod(cls, name) {
  for (let p = cls.prototype; p; p = Object.getPrototypeOf(p)) {
    const d = Object.getOwnPropertyDescriptor(p, name);
    if (d) return typeof d.value === 'function';
  }
  return false;
}

test('each entry point declares exactly what its module exports, as what it is', { timeout: 60000 }, async () => {
  const { exports } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const entries = Object.entries(exports).filter(([, e]) => typeof e === 'object')
    .map(([name, e]) => ({ name, types: path.join(packageDir, e.types), code: path.join(packageDir, e.default) }));
  assert.deepEqual(entries.map((e) => e.name), ['.', './smartcard', './polyfill']);
  const program = ts.createProgram({
    rootNames: entries.map((e) => e.types),
    options: { strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.NodeNext,
      moduleResolution: ts.ModuleResolutionKind.NodeNext, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'], types: [] },
  });
  const checker = program.getTypeChecker();
  const ours = (symbol) => symbol.declarations?.some((d) => d.getSourceFile().fileName.startsWith(path.join(packageDir, 'src')));
  const resolve = (symbol) => (symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol);

  const loaded = await Promise.all(entries.map((e) => import(e.code)));
  const byName = new Map(loaded.flatMap((m) => Object.entries(m)));
  const faults = [];
  entries.forEach((entry, i) => {
    const code = loaded[i];
    const where = `${entry.name}:`;
    const moduleSymbol = checker.getSymbolAtLocation(program.getSourceFile(entry.types));
    const declared = new Map(checker.getExportsOfModule(moduleSymbol).map((s) => [s.getName(), resolve(s)])
      .filter(([, s]) => s.flags & ts.SymbolFlags.Value));
    for (const name of Object.keys(code)) if (!declared.has(name)) faults.push(`${where} ${name} is exported, not declared`);
    for (const [name, symbol] of declared) {
      if (!(name in code)) {
        faults.push(`${where} ${name} is declared, not exported`);
        continue;
      }
      const value = code[name];
      const kind = symbol.flags & ts.SymbolFlags.Class ? 'class' : symbol.flags & ts.SymbolFlags.Function ? 'function' : 'value';
      if (kindOf(value) !== kind) {
        faults.push(`${where} ${name} is declared a ${kind}, exported as a ${kindOf(value)}`);
        continue;
      }
      if (kind === 'class') {
        const members = checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol)).filter(ours);
        const names = new Set(members.map((m) => m.getName()));
        for (const [member, how] of membersOf(value)) {
          if (!names.has(member)) faults.push(`${where} ${name}.${member} (${how}) is defined, not declared`);
        }
        for (const m of members) {
          if (m.flags & ts.SymbolFlags.Method && !hasMethod(value, m.getName())) {
            faults.push(`${where} ${name}.${m.getName()}() is declared, not defined`);
          }
        }
      } else if (kind === 'value') {
        const type = checker.getTypeOfSymbol(symbol);
        const element = checker.getIndexTypeOfType(type, ts.IndexKind.Number);
        if (type.flags & ts.TypeFlags.BooleanLike || type.flags & ts.TypeFlags.NumberLike || type.flags & ts.TypeFlags.StringLike) {
          const want = type.flags & ts.TypeFlags.BooleanLike ? 'boolean' : type.flags & ts.TypeFlags.NumberLike ? 'number' : 'string';
          if (typeof value !== want) faults.push(`${where} ${name} is declared a ${want}, is ${typeof value}`);
        } else if (element && Array.isArray(value)) {
          // A list of words: the declared words, each, and no other.
          const words = (element.isUnion() ? element.types : [element]).filter((t) => t.isStringLiteral()).map((t) => t.value);
          if (words.length) assert.deepEqual([...value].sort(), words.sort(), `${where} ${name}`);
        } else if (type.getSymbol()?.flags & ts.SymbolFlags.Class) {
          const cls = byName.get(type.getSymbol().getName());
          if (!(value instanceof cls)) faults.push(`${where} ${name} is not a ${type.getSymbol().getName()}`);
        } else {
          // An object of constants: the declared keys, each with its declared value.
          const props = checker.getPropertiesOfType(type);
          const keys = props.map((p) => p.getName()).sort();
          if (JSON.stringify(keys) !== JSON.stringify(Object.keys(value).sort())) {
            faults.push(`${where} ${name} declares ${keys}, has ${Object.keys(value).sort()}`);
          }
          for (const p of props) {
            const t = checker.getTypeOfSymbol(p);
            if (t.isLiteral() && t.value !== value[p.getName()]) {
              faults.push(`${where} ${name}.${p.getName()} is declared ${t.value}, is ${value[p.getName()]}`);
            }
          }
        }
      }
    }
  });
  assert.deepEqual(faults, []);
});
