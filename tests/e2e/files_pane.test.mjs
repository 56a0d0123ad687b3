// A workspace's Files pane in the real window over real files the test
// makes: a file opened, edited, changed on disk meanwhile, its save refused
// as a conflict, reloaded (after a question) and saved; another's text kept
// over the file on disk once compared and asked; an unsaved edit offered again after a
// restart; an image and a PDF document previewed; and a path printed in a terminal followed to
// the file, and one with a line after it to that line, in the Files tab it
// brings forward.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { type } from "./support/chat.mjs";
import { Desktop, steady } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { openWorkspace, runLine, sql, storeWorkspaceAfterFirstRun, waitForPhase, waitForRow } from "./support/workspace.mjs";

const kWorkspace = "9e4f1a2b-3c5d-4e6f-8a7b-1c2d3e4f5a6b";
// A 1×1 PNG.
const kPng = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

// A PDF document of one empty page.
const kPdf = [
  "%PDF-1.4",
  "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj",
  "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj",
  "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj",
  "trailer << /Root 1 0 R >>",
  "%%EOF",
  "",
].join("\n");

let desktop;
let root;

before(async () => {
  desktop = await Desktop.start("files_pane");
  root = await storeWorkspaceAfterFirstRun(desktop, kWorkspace, "atelier");
  mkdirSync(join(root, "src"));
  writeFileSync(join(root, "src", "app.cpp"), "int main() { return 0; }\n");
  writeFileSync(join(root, "notes.txt"), "first note\n");
  writeFileSync(join(root, "dot.png"), kPng);
  writeFileSync(join(root, "page.pdf"), kPdf);
  writeFileSync(join(root, "src", "long.cpp"), kLong);
});

// 200 numbered lines.
const kLong = Array.from({ length: 200 }, (_, i) => `int line_${i + 1} = ${i + 1};\n`).join("");

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await desktop?.stop();
});

const kText = (name) => `textarea[aria-label="Text of ${name}"]`;

async function openFiles(app) {
  await openWorkspace(app, kWorkspace);
  const open = await app.session.execute("return document.querySelector('.vz-files') !== null;");
  if (!open) await app.click('[data-action="files"]');
  await app.waitFor("the tree", "return document.querySelector('.vz-files-row[data-path=\"notes.txt\"]') ? true : null;");
}

async function openFile(app, path, { text = true } = {}) {
  const parts = path.split("/");
  for (let depth = 1; depth < parts.length; depth++) {
    const folder = parts.slice(0, depth).join("/");
    const expanded = await app.session.execute(`return document.querySelector('.vz-files-row[data-path="${folder}"]')?.getAttribute("aria-expanded") ?? null;`);
    if (expanded !== "true") await app.click(`.vz-files-row[data-path="${folder}"] .vz-files-name`);
  }
  await app.click(`.vz-files-row[data-path="${path}"] .vz-files-name`);
  if (text) await app.waitFor(`the text of ${path}`, `return document.querySelector('${kText(parts.at(-1))}') ? true : null;`);
}

const textOf = (app, name) => app.session.execute(`return document.querySelector('${kText(name)}')?.value ?? null;`);

test("an edit saved over a change on disk is refused, kept, and saved after a reload", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await openFiles(app);
    await openFile(app, "src/app.cpp");
    assert.equal(await textOf(app, "app.cpp"), "int main() { return 0; }\n");
    const facts = await app.session.execute("return document.querySelector('.vz-files-facts').textContent;");
    assert.match(facts, /·/);

    // (WebDriver types no line feed into a text area.)
    await type(app, kText("app.cpp"), "int main() { return 1; }");
    writeFileSync(join(root, "src", "app.cpp"), "// changed on disk\n");
    await app.click('[data-action="saveFile"]');
    await app.waitFor("the conflict", "return document.querySelector('.vz-files-conflict')?.textContent.includes('The file changed on disk') || null;");
    assert.equal(await textOf(app, "app.cpp"), "int main() { return 1; }");
    assert.equal(readFileSync(join(root, "src", "app.cpp"), "utf8"), "// changed on disk\n");
    await app.click('[data-action="compare"]');
    await app.waitFor("the file beside the edit", "return document.querySelector('textarea[aria-label=\"On disk: app.cpp\"]')?.value === '// changed on disk\\n' || null;");
    await app.screenshot("conflict");

    // The edit is unsaved: Reload asks first.
    await app.click('[data-action="reload"]');
    await app.click('[role="alertdialog"] [data-action="confirmReload"]');
    await until("the file on disk", async () => ((await textOf(app, "app.cpp")) === "// changed on disk\n" ? true : undefined));
    await type(app, kText("app.cpp"), "int main() { return 2; }");
    await app.click('[data-action="saveFile"]');
    await app.waitFor("saved", "return document.querySelector('.vz-files-editor:not([data-unsaved])') ? true : null;");
    assert.equal(readFileSync(join(root, "src", "app.cpp"), "utf8"), "int main() { return 2; }");

    await openFile(app, "dot.png", { text: false });
    await app.waitFor("the preview", "return document.querySelector('.vz-files-preview img')?.src.startsWith('data:image/png;base64,') || null;");
    await app.screenshot("preview");
    await openFile(app, "page.pdf", { text: false });
    await app.waitFor("the PDF frame", "const frame = document.querySelector('.vz-files-preview iframe'); return frame?.src.startsWith('blob:') && frame.getAttribute('sandbox') === '' || null;");
  } finally {
    await app.quit();
  }
});

test("after a refused save the user's text is kept over the file on disk once compared and asked", async () => {
  // A file of its own: a failure here leaves the other tests' files alone.
  writeFileSync(join(root, "plan.txt"), "first plan\n");
  const app = await desktop.launch();
  try {
    await app.ready();
    await openFiles(app);
    await openFile(app, "plan.txt");
    await type(app, kText("plan.txt"), "my plan");
    writeFileSync(join(root, "plan.txt"), "their plan\n");
    await app.click('[data-action="saveFile"]');
    await app.waitFor("the conflict", "return document.querySelector('.vz-files-conflict')?.textContent.includes('The file changed on disk') || null;");
    await app.click('[data-action="compare"]');
    await app.waitFor("the file beside the edit", "return document.querySelector('textarea[aria-label=\"On disk: plan.txt\"]')?.value === 'their plan\\n' || null;");
    await app.click('[data-action="keepMine"]');
    const question = await app.waitFor(
      "the question",
      `const question = document.querySelector('[role="alertdialog"][aria-label="Keep your text"]');
       return question ? { text: question.textContent, focused: question.contains(document.activeElement) } : null;`,
    );
    assert.match(question.text, /^Save your text over plan\.txt as it is on disk now\?/);
    assert.equal(question.focused, true);
    await app.screenshot("keep-mine-question");
    assert.equal(readFileSync(join(root, "plan.txt"), "utf8"), "their plan\n", "nothing saved before the answer");
    await app.click('[data-action="confirmKeepMine"]');
    await app.waitFor("saved", "return document.querySelector('.vz-files-editor:not([data-unsaved])') ? true : null;");
    assert.equal(readFileSync(join(root, "plan.txt"), "utf8"), "my plan");
    assert.equal(await app.session.execute("return document.querySelector('.vz-files-conflict');"), null);
  } finally {
    await app.quit();
  }
});

test("an unsaved edit is offered again after a restart", async () => {
  let app = await desktop.launch();
  try {
    await app.ready();
    await openFiles(app);
    await openFile(app, "notes.txt");
    await type(app, kText("notes.txt"), "first note, and an unsaved second");
    await until("the stored draft", () =>
      sql(desktop, "SELECT count(*) FROM documents WHERE key LIKE 'files-drafts:%' AND document_json LIKE '%an unsaved second%';").trim() === "1"
        ? true
        : undefined,
    );
  } finally {
    await app.quit();
  }
  app = await desktop.launch();
  try {
    await app.ready();
    await openFiles(app);
    await app.click('[data-draft="notes.txt"]');
    await until("the draft", async () => ((await textOf(app, "notes.txt")) === "first note, and an unsaved second" ? true : undefined));
    assert.equal(await app.session.execute("return document.querySelector('.vz-files-editor').hasAttribute('data-unsaved');"), true);
    assert.equal(readFileSync(join(root, "notes.txt"), "utf8"), "first note\n");
    await app.screenshot("draft-offered");
  } finally {
    await app.quit();
  }
});

// Hovers over the row of the shown terminal that reads `text` (pane `index`)
// until it shows its link, then clicks the link.
async function followPrinted(app, index, text) {
  await waitForRow(app, index, `^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
  const row = await app.waitFor(
    "the printed path",
    steady(`return [...document.querySelectorAll('.vz-tab-panes:not([hidden]) .xterm-rows > div')].find((r) => r.textContent.trim() === ${JSON.stringify(text)});`),
  );
  const rect = await app.session.execute(
    "const r = arguments[0].getBoundingClientRect(); return { x: Math.round(r.left + 20), y: Math.round(r.top + r.height / 2), below: Math.round(r.top + r.height * 4.5) };",
    [row],
  );
  // A hover shows the link; a click follows it. The pointer comes from
  // another row: the screen keeps the links it found on a row while the
  // pointer stays on it, and this row showed another path before.
  await app.session.pointer([
    { type: "pointerMove", x: rect.x, y: rect.below, duration: 0 },
    { type: "pause", duration: 100 },
    { type: "pointerMove", x: rect.x - 5, y: rect.y, duration: 0 },
    { type: "pointerMove", x: rect.x, y: rect.y, duration: 100 },
    { type: "pause", duration: 300 },
    { type: "pointerDown", button: 0 },
    { type: "pointerUp", button: 0 },
  ]);
}

test("a path printed in a terminal opens in the Files pane", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await openWorkspace(app, kWorkspace);
    await app.click(".vz-tab-new");
    await app.waitFor("the terminal tab", "return document.querySelector('.vz-tab-panes:not([hidden]) .vz-terminal') ? true : null;");
    const index = await app.session.execute(
      "return [...document.querySelectorAll('.vz-terminal')].indexOf(document.querySelector('.vz-tab-panes:not([hidden]) .vz-terminal'));",
    );
    await waitForPhase(app, index, "running");
    await app.click(".vz-tab-panes:not([hidden]) .vz-terminal .xterm");
    await runLine(app, "clear; printf 'src/app.cpp\\n'");
    await followPrinted(app, index, "src/app.cpp");
    await app.waitFor("the linked file", `return document.querySelector('${kText("app.cpp")}')?.value.includes('return 2') || null;`);
    await app.screenshot("followed-link");

    // A compiler's error names the line and column: the file opens there,
    // the Files tab brought forward over the terminal.
    const terminalTab = await app.session.execute("return [...document.querySelectorAll('.vz-tab-panes')].findIndex((panes) => panes.querySelector('.vz-terminal'));");
    await app.click(`.vz-tab:nth-child(${terminalTab + 1}) [role="tab"]`);
    await app.click(".vz-tab-panes:not([hidden]) .vz-terminal .xterm");
    await runLine(app, "clear; printf 'src/long.cpp:120:3: error: expected one\\n'");
    await followPrinted(app, index, "src/long.cpp:120:3: error: expected one");
    const at = await app.waitFor(
      "the file at its line",
      `const area = document.querySelector('.vz-tab-panes:not([hidden]) ${kText("long.cpp")}');
       return area && area.selectionStart > 0 ? { caret: area.selectionStart, focused: document.activeElement === area } : null;`,
    );
    assert.deepEqual(at, { caret: kLong.split("\n").slice(0, 119).join("\n").length + 1 + 2, focused: true });
    await app.screenshot("followed-line");
  } finally {
    await app.quit();
  }
});
