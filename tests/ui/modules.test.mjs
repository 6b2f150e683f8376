// The page's modules as a graph, read from the source without a browser: every import names a
// module and exports that exist, and no module imports itself through others (a cycle makes the
// order of evaluation decide whether a binding is ready yet).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_DIR } from './support.mjs';

const STATIC = path.join(SOURCE_DIR, 'static');

function readModule(file) {
  const text = fs.readFileSync(path.join(STATIC, file), 'utf8');
  const imports = [];
  for (const [, names, from] of text.matchAll(/^import\s+(?:\{([^}]*)\}\s+from\s+)?'([^']+)';/gm)) {
    if (!from.startsWith('./')) continue;
    const named = (names || '').split(',').map((part) => part.trim().split(/\s+as\s+/)[0]).filter(Boolean);
    imports.push({ file: path.posix.normalize(from), named });
  }
  const exports = new Set();
  for (const [, name] of text.matchAll(/^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm)) exports.add(name);
  for (const [, list] of text.matchAll(/^export\s*\{([^}]*)\}/gm)) {
    for (const part of list.split(',')) {
      const name = part.trim().split(/\s+as\s+/).pop();
      if (name) exports.add(name);
    }
  }
  return { imports, exports };
}

const modules = new Map(fs.readdirSync(STATIC).filter((file) => file.endsWith('.js')).map((file) => [file, readModule(file)]));

test('every import of the page names a module and exports that exist', () => {
  assert.ok(modules.has('app.js'), `no app.js in ${STATIC}`);
  const missing = [];
  for (const [file, { imports }] of modules) {
    for (const { file: target, named } of imports) {
      const module = modules.get(target);
      if (!module) {
        missing.push(`${file} imports ${target}, which does not exist`);
        continue;
      }
      for (const name of named) if (!module.exports.has(name)) missing.push(`${file} imports ${name} from ${target}, which does not export it`);
    }
  }
  assert.deepEqual(missing, []);
});

test('the page has no import cycles', () => {
  const state = new Map(); // file -> 'visiting' | 'done'
  const cycles = [];
  const visit = (file, trail) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'visiting') {
      cycles.push([...trail.slice(trail.indexOf(file)), file].join(' → '));
      return;
    }
    state.set(file, 'visiting');
    for (const { file: target } of modules.get(file)?.imports || []) visit(target, [...trail, file]);
    state.set(file, 'done');
  };
  for (const file of modules.keys()) visit(file, []);
  assert.deepEqual(cycles, []);
});
