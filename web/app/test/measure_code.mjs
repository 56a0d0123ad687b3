// Measures the page's production code (src/**/*.ts and *.tsx, tests left
// out) with the bundler's own parser (rolldown's parseAst, the oxc parser):
// the top-level functions (function declarations and constants bound to an
// arrow or function expression, exported or not, and such a function wrapped
// in a call such as memo(...)) with their length in lines, from the line of
// the declaration to the line of its closing brace; the React hook calls in
// each (useState, useEffect, useRef, useReducer), counted where they stand
// in the text; and the screens whose reducer has a table test beside it (a
// *_reducer.ts with a *_reducer.test.ts). Not a test: run it by hand.
//
//   node test/measure_code.mjs [--list]

import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

import { parseAst } from "rolldown/parseAst";

const kRoot = new URL("../src", import.meta.url).pathname;
const kHooks = ["useState", "useEffect", "useRef", "useReducer"];
const list = process.argv.includes("--list");

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

function lineStarts(text) {
  const starts = [0];
  for (let i = 0; i < text.length; i++) if (text[i] === "\n") starts.push(i + 1);
  return starts;
}

function lineOf(starts, offset) {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle] <= offset) low = middle;
    else high = middle - 1;
  }
  return low + 1;
}

const isFunction = (node) => node?.type === "ArrowFunctionExpression" || node?.type === "FunctionExpression";

// A function a call wraps: memo(function X() {}), forwardRef((p, r) => ...).
function wrapped(node) {
  if (isFunction(node)) return node;
  if (node?.type === "CallExpression") return node.arguments.find(isFunction) ?? null;
  return null;
}

function topLevel(program) {
  const found = [];
  for (let node of program.body) {
    if (node.type === "ExportNamedDeclaration" || node.type === "ExportDefaultDeclaration") {
      if (node.declaration === null) continue;
      const inner = node.declaration;
      if (inner.type === "FunctionDeclaration" || isFunction(inner)) {
        found.push({ name: inner.id?.name ?? "default", node: inner, from: node });
        continue;
      }
      node = inner;
    }
    if (node.type === "FunctionDeclaration") found.push({ name: node.id?.name ?? "default", node, from: node });
    if (node.type === "VariableDeclaration") {
      for (const declarator of node.declarations) {
        const fn = wrapped(declarator.init);
        if (fn !== null) found.push({ name: declarator.id.name, node: fn, from: declarator });
      }
    }
  }
  return found;
}

function hookCalls(node, counts) {
  if (node === null || typeof node !== "object") return;
  if (Array.isArray(node)) {
    for (const item of node) hookCalls(item, counts);
    return;
  }
  if (node.type === "CallExpression") {
    const callee = node.callee;
    const name = callee.type === "Identifier" ? callee.name : callee.type === "MemberExpression" ? callee.property?.name : null;
    if (kHooks.includes(name)) counts[name]++;
  }
  for (const key in node) if (key !== "parent" && typeof node[key] === "object") hookCalls(node[key], counts);
}

const functions = [];
const totals = Object.fromEntries(kHooks.map((hook) => [hook, 0]));
for (const path of files(kRoot)) {
  const text = readFileSync(path, "utf8");
  const program = parseAst(text, { lang: path.endsWith(".tsx") ? "tsx" : "ts" }, path);
  const starts = lineStarts(text);
  for (const { name, node, from } of topLevel(program)) {
    const counts = Object.fromEntries(kHooks.map((hook) => [hook, 0]));
    hookCalls(node.body, counts);
    for (const hook of kHooks) totals[hook] += counts[hook];
    const line = lineOf(starts, from.start);
    functions.push({ at: `${relative(kRoot, path)}:${line}`, name, lines: lineOf(starts, node.end) - line + 1, ...counts });
  }
}

const over = (n) => functions.filter((f) => f.lines > n).sort((a, b) => b.lines - a.lines);
const reducers = files(kRoot)
  .filter((path) => path.endsWith("_reducer.ts"))
  .filter((path) => statSync(path.replace(/\.ts$/, ".test.ts"), { throwIfNoEntry: false }) !== undefined)
  .map((path) => relative(kRoot, path));

console.log(`top-level functions: ${functions.length}`);
console.log(`over 100 lines: ${over(100).length}; over 60 lines: ${over(60).length}`);
console.log(`hook calls: ${kHooks.map((hook) => `${hook} ${totals[hook]}`).join(", ")}`);
const states = functions.filter((f) => f.useState > 0).sort((a, b) => b.useState - a.useState);
console.log(`useState per function: max ${states[0]?.useState ?? 0}; over 5: ${states.filter((f) => f.useState > 5).length}`);
for (const f of states.filter((f) => f.useState > 5)) console.log(`  ${f.useState} ${f.name} (${f.at})`);
console.log(`reducers with a table test: ${reducers.length}`);
for (const path of reducers) console.log(`  ${path}`);
if (list) for (const f of over(60)) console.log(`  ${f.lines} ${f.name} (${f.at})`);
