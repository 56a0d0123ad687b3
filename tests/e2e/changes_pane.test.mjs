// A repository workspace's changes pane and lanes in the real window, over
// real git repositories the test makes: two changed files, one staged, its
// diff, a commit that leaves the view clean, a push to a bare remote; a lane
// made, seen in the rail, kept while its terminal lives (and, once opened,
// for its saved layout), and a lane nobody opened removed; the pane
// following files that another program, the Files pane and a terminal
// change; a merge stopped on a conflict.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { type } from "./support/chat.mjs";
import { Desktop, steady } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { openNewTerminal, openWorkspace, runLine, storeWorkspace, waitForPhase } from "./support/workspace.mjs";

const kWorkspace = "6c2d9e41-7b3a-4f58-9e1d-2a4b6c8d0e13";

let desktop;
let root;
let remote;

const git = (cwd, ...args) => execFileSync("git", ["-C", cwd, ...args], { encoding: "utf8" }).trim();

before(async () => {
  desktop = await Desktop.start("changes_pane");
  const first = await desktop.launch();
  await first.ready();
  await first.quit();
  root = storeWorkspace(desktop, kWorkspace, "quarry");
  remote = join(desktop.home, "remote.git");
  execFileSync("git", ["init", "-q", "--bare", "-b", "main", remote]);
  git(root, "init", "-q", "-b", "main");
  git(root, "config", "user.name", "Test");
  git(root, "config", "user.email", "t@example.com");
  writeFileSync(join(root, "a.txt"), "one\ntwo\nthree\n");
  writeFileSync(join(root, "b.txt"), "alpha\n");
  git(root, "add", "a.txt", "b.txt");
  git(root, "commit", "-q", "-m", "First");
  git(root, "remote", "add", "origin", remote);
  git(root, "push", "-q", "-u", "origin", "main");
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await desktop?.stop();
});

// Clicks the first element `css` finds whose text is `text`.
async function clickText(app, css, text) {
  const element = await app.waitFor(
    `${css} "${text}"`,
    steady(`return [...document.querySelectorAll(${JSON.stringify(css)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});`),
  );
  await app.session.click(Object.values(element)[0]);
}

const rowsOf = (app) =>
  app.session.execute(`return [...document.querySelectorAll(".vz-changes-file")].map((row) => row.dataset.group + ":" + row.dataset.path);`);

async function openChanges(app) {
  await openWorkspace(app, kWorkspace);
  await app.click('[data-action="changes"]');
  await app.waitFor("the changes pane", "return document.querySelector('.vz-changes-branch strong')?.textContent === 'main' || null;");
}

test("two changed files: one staged, its diff seen, all committed, and pushed to the remote", async () => {
  writeFileSync(join(root, "a.txt"), "one\nTWO\nthree\nfour\n");
  writeFileSync(join(root, "b.txt"), "alpha\nbeta\n");
  const app = await desktop.launch();
  try {
    await app.ready();
    await openChanges(app);
    await until("both changes", async () => ((await rowsOf(app)).join() === "unstaged:a.txt,unstaged:b.txt" ? true : undefined));

    await app.click('input[aria-label="Select a.txt"]');
    await app.click('[data-action="stage"]');
    await until("a.txt staged", async () => ((await rowsOf(app)).join() === "staged:a.txt,unstaged:b.txt" ? true : undefined));
    assert.equal(git(root, "diff", "--cached", "--name-only"), "a.txt");

    await app.click('[data-group="staged"][data-path="a.txt"] .vz-changes-name');
    const diff = await app.waitFor(
      "the diff of a.txt",
      `const lines = [...document.querySelectorAll(".vz-diff-line")].map((l) => l.dataset.kind + "|" + l.textContent);
       return lines.some((l) => l.startsWith("added|") && l.endsWith("TWO")) ? lines : null;`,
    );
    assert.ok(diff.some((line) => line.startsWith("hunk|")), diff.join("\n"));
    assert.ok(diff.some((line) => line.startsWith("removed|2") && line.endsWith("two")), diff.join("\n"));
    await app.screenshot("staged-and-diff");

    await type(app, 'textarea[aria-label="Commit message"]', "Change both files");
    await app.click(".vz-commit input[type=checkbox]");
    await app.click('[data-action="commit"]');
    await app.waitFor("a clean view", "return document.querySelector('.vz-changes-files .vz-empty')?.textContent === 'No changes.' || null;");
    assert.equal(git(root, "log", "-1", "--format=%s"), "Change both files");
    assert.equal(git(root, "status", "--porcelain"), "");
    await app.waitFor("one commit ahead", "return document.querySelector('.vz-changes-upstream')?.textContent === '↑1 ↓0' || null;");
    await app.screenshot("committed");

    await app.click('[data-action="push"]');
    await app.waitFor("pushed", "return document.querySelector('.vz-changes-upstream')?.textContent === '↑0 ↓0' || null;");
    assert.equal(git(remote, "rev-parse", "main"), git(root, "rev-parse", "HEAD"));
    await app.screenshot("pushed");
  } finally {
    await app.quit();
  }
});

test("a lane shows in the rail and is kept while it is in use; one nobody opened is removed", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await openChanges(app);
    await app.click('[data-action="lanes"]');
    await type(app, 'input[aria-label="New lane name"]', "Bad-");
    await app.waitFor("the slug rule", "return document.querySelector('.vz-lanes-rule') ? true : null;");
    assert.equal(await app.session.execute("return document.querySelector('[data-action=\"createLane\"]').disabled;"), true);
    await type(app, 'input[aria-label="New lane name"]', "fix-1");
    await app.click('[data-action="createLane"]');
    const lane = await app.waitFor(
      "the lane",
      `const row = document.querySelector('.vz-lane[data-slug="fix-1"]');
       return row?.dataset.status === "ready" && row.dataset.laneWorkspace ? { workspace: row.dataset.laneWorkspace } : null;`,
      60000,
    );
    assert.ok(existsSync(join(root, ".worktrees", "fix-1")) || git(root, "worktree", "list").includes("fix-1"));
    await app.waitFor("the lane in the rail", `return document.querySelector('[data-workspace-id="${lane.workspace}"] .vz-rail-item') ? true : null;`);
    await app.screenshot("lane-made");

    await openNewTerminal(app, lane.workspace);
    // Back to the repository's lanes, from its menu in the rail.
    await app.click(`[data-workspace-id="${kWorkspace}"] .vz-rail-more`);
    await clickText(app, '.vz-menu [role="menuitem"]', "Lanes…");
    const lanes = '.vz-rail-lanes .vz-lane[data-slug="fix-1"]';
    await app.click(`${lanes} [data-action="remove"]`);
    await app.click('.vz-rail-lanes [data-action="confirmRemove"]');
    await app.waitFor(
      "the refusal",
      `return document.querySelector('${lanes} .vz-lanes-failure')?.textContent.includes('retained terminal session') || null;`,
    );
    await app.screenshot("removal-refused");

    await app.click(".vz-tab-close");
    await app.waitFor("the tab closed", "return document.querySelectorAll('.vz-terminal').length === 0 || null;");
    // The session ends a moment after its tab closed; the lane's workspace
    // keeps its saved layout, so the core then keeps the lane for it.
    const kRetained = "This lane has retained sessions, agents, or chat history. Keep it and remove it from the workspace list instead.";
    let refusal = null;
    await until(
      "the terminal's end",
      async () => {
        await app.click(`${lanes} [data-action="remove"]`);
        await app.click('.vz-rail-lanes [data-action="confirmRemove"]');
        await new Promise((done) => setTimeout(done, 500));
        refusal = await app.session.execute(`return document.querySelector('${lanes} .vz-lanes-failure')?.textContent ?? null;`);
        return refusal === kRetained ? true : undefined;
      },
      60000,
      0,
    ).catch(async (error) => {
      await app.keepFailure(error);
      error.message += `; last refusal: ${refusal}`;
      throw error;
    });
    assert.ok(existsSync(join(root, ".worktrees", "fix-1")));

    // A lane nobody opened goes at once, and its workspace leaves the rail.
    await type(app, '.vz-rail-lanes input[aria-label="New lane name"]', "fix-2");
    await app.click('.vz-rail-lanes [data-action="createLane"]');
    const second = await app.waitFor(
      "the second lane",
      `const row = document.querySelector('.vz-rail-lanes .vz-lane[data-slug="fix-2"]');
       return row?.dataset.status === "ready" && row.dataset.laneWorkspace ? row.dataset.laneWorkspace : null;`,
      60000,
    );
    await app.waitFor("the second lane in the rail", `return document.querySelector('[data-workspace-id="${second}"] .vz-rail-item') ? true : null;`);
    await app.click('.vz-rail-lanes .vz-lane[data-slug="fix-2"] [data-action="remove"]');
    await app.click('.vz-rail-lanes [data-action="confirmRemove"]');
    await app.waitFor("the second lane removed", "return document.querySelector('.vz-rail-lanes .vz-lane[data-slug=\"fix-2\"]') === null || null;", 60000);
    await app.waitFor("the lane left the rail", `return document.querySelector('[data-workspace-id="${second}"]') === null || null;`);
    assert.ok(!existsSync(join(root, ".worktrees", "fix-2")));
    assert.ok(git(root, "branch", "--list", "zenth/fix-2").includes("zenth/fix-2"));
    await app.screenshot("lane-removed");
  } finally {
    await app.quit();
  }
});

// Waits until the rows of the pane, as "group:path", pass `holds`.
const rowsUntil = (app, what, holds) =>
  until(what, async () => (holds(await rowsOf(app)) ? true : undefined), 10000, 100);

test("the pane follows the work tree: a file another program writes, a Files save and a terminal's git add show without Refresh", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await openChanges(app);
    await rowsUntil(app, "the view", (rows) => !rows.some((row) => row.endsWith(":b.txt")));

    // Another program writes a file: nobody presses Refresh or moves the focus.
    writeFileSync(join(root, "from-outside.txt"), "outside\n");
    await rowsUntil(app, "the new file", (rows) => rows.includes("unstaged:from-outside.txt"));
    await app.screenshot("followed-outside");

    // A save in the Files pane.
    await app.click('[data-action="files"]');
    await app.waitFor("the tree", "return document.querySelector('.vz-files-row[data-path=\"b.txt\"]') ? true : null;");
    await app.click('.vz-files-row[data-path="b.txt"] .vz-files-name');
    await app.waitFor("the text of b.txt", "return document.querySelector('textarea[aria-label=\"Text of b.txt\"]') ? true : null;");
    await type(app, 'textarea[aria-label="Text of b.txt"]', "saved from the Files pane");
    await app.click('[data-action="saveFile"]');
    await rowsUntil(app, "the saved file", (rows) => rows.includes("unstaged:b.txt"));

    // A command in the workspace's terminal, in a tab beside the Files tab.
    await app.click(".vz-tab-new");
    await waitForPhase(app, 0, "running");
    await runLine(app, "git add from-outside.txt");
    await rowsUntil(
      app,
      "the file staged from the terminal",
      (rows) => rows.includes("staged:from-outside.txt") && !rows.includes("unstaged:from-outside.txt"),
    );
    await app.screenshot("followed-terminal");
  } finally {
    await app.quit();
  }
  git(root, "add", "b.txt", "from-outside.txt");
  git(root, "commit", "-q", "-m", "Followed");
});

test("a merge stopped on a conflict is named one, and staging a file that still holds its markers asks first", async () => {
  git(root, "checkout", "-q", "-b", "topic");
  writeFileSync(join(root, "a.txt"), "theirs\n");
  git(root, "commit", "-q", "-am", "Theirs");
  git(root, "checkout", "-q", "main");
  writeFileSync(join(root, "a.txt"), "ours\n");
  git(root, "commit", "-q", "-am", "Ours");
  assert.throws(() => git(root, "merge", "-q", "topic"), "the merge stops on the conflict");
  const app = await desktop.launch();
  try {
    await app.ready();
    await openChanges(app);
    const row = '[data-group="unstaged"][data-path="a.txt"]';
    await app.waitFor("the conflicted file", `return document.querySelector('${row}')?.dataset.status === "conflicted" || null;`);
    assert.equal(await app.session.execute(`return document.querySelector('${row} .vz-changes-status').textContent;`), "U");
    assert.equal(
      await app.session.execute("return document.querySelector('.vz-changes-merge')?.textContent ?? null;"),
      "A merge is in progress: 1 file has conflicts. Resolve them, stage the files and commit to finish it.",
    );

    await app.click('input[aria-label="Select a.txt"]');
    await app.click('[data-action="stage"]');
    const question = await app.waitFor(
      "the question",
      `const question = document.querySelector('[role="alertdialog"][aria-label="Stage conflicts"]');
       return question ? { text: question.textContent, focused: question.contains(document.activeElement) } : null;`,
    );
    assert.match(question.text, /^a\.txt still holds conflict markers/);
    assert.equal(question.focused, true);
    await app.screenshot("stage-conflict-question");
    await app.click('[role="alertdialog"] [data-action="cancel"]');
    assert.equal(git(root, "diff", "--name-only", "--diff-filter=U"), "a.txt", "still unmerged");

    await app.click('[data-action="stage"]');
    await app.click('[data-action="confirmStage"]');
    await app.waitFor("a.txt staged", `return document.querySelector('[data-group="staged"][data-path="a.txt"]') ? true : null;`);
    assert.equal(git(root, "diff", "--name-only", "--diff-filter=U"), "");
    await app.waitFor("no merge line", "return document.querySelector('.vz-changes-merge') === null || null;");
  } finally {
    await app.quit();
  }
});
