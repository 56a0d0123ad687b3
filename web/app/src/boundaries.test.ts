// The front end's folders and what each may import. The app shell (app/)
// sits on top, the command bridge and the shared utilities at the bottom, the
// features in between; a feature uses another only where the table says so,
// and the table has no cycle. A file may always import from its own folder;
// tests may also use test/.

import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, normalize, relative, resolve } from "node:path";

import { describe, expect, it } from "vitest";

type Uses = Readonly<Record<string, readonly string[]>>;

const kShared = ["bridge", "shared", "shell", "theme", "styles"];

const kUses: Uses = {
  bridge: [],
  shared: [],
  shell: ["bridge", "shared"],
  theme: ["shell"],
  styles: [],
  // Dictation, Voice settings' pieces and live voice; the fields that take
  // dictation and the screens that hold voice controls use it.
  voice: kShared,
  terminal: [...kShared, "voice"],
  browser: kShared,
  // A workspace's panes hold terminals, browsers, its changes and its files.
  changes: kShared,
  files: kShared,
  workspace: [...kShared, "terminal", "browser", "changes", "files"],
  // Settings → Import holds the profile folder import and the Mac app migration.
  import: kShared,
  // The inbox, the bell and presence; the settings hold their preferences.
  notifications: kShared,
  settings: [...kShared, "import", "notifications", "voice"],
  // A chat of a workspace can have a browser beside it.
  chat: [...kShared, "browser", "voice"],
  routines: kShared,
  board: kShared,
  plugins: kShared,
  // An Agent's chats are chats; its terminal is a terminal.
  // An Agent's page lists its routines and the plugins it may use.
  agents: [...kShared, "chat", "terminal", "workspace", "routines", "plugins", "voice"],
  app: [...kShared, "terminal", "browser", "workspace", "settings", "chat", "agents", "routines", "board", "plugins", "notifications"],
};

// The tests run in web/app.
const source = resolve(process.cwd(), "src");

function files(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

// The relative imports of a module's text: static, re-exported, side-effect
// only and dynamic.
function importsOf(text: string): string[] {
  return [...text.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}\/[^"']+)["']/g)].map((match) => match[1]!);
}

// The folder of a path under src/, or "" for src/ itself (main.tsx, the top).
function folderOf(root: string, path: string): string {
  const parts = relative(root, path).split("/");
  return parts.length > 1 ? parts[0]! : "";
}

// Why `file` may not import `target` (absolute paths), or null when it may.
function refusal(uses: Uses, root: string, file: string, target: string): string | null {
  const name = relative(root, file);
  if (relative(root, target).startsWith("..")) {
    const inTests = !relative(resolve(root, "../test"), target).startsWith("..");
    return /\.test\.tsx?$/.test(file) && inTests ? null : `${name} imports ${relative(root, target)} from outside src/`;
  }
  const from = folderOf(root, file);
  const to = folderOf(root, target);
  if (from === to || from === "") return null;
  const allowed = uses[from];
  if (allowed === undefined) return `${from}/ has no place in the front end's folders (${name})`;
  if (to === "") return `${name} imports from the top of src/`;
  return allowed.includes(to) ? null : `${from}/ may not import from ${to}/ (${name})`;
}

// A cycle of the table as a list of folders, or null.
function cycleOf(uses: Uses): string[] | null {
  const done = new Set<string>();
  const visit = (folder: string, path: string[]): string[] | null => {
    if (path.includes(folder)) return [...path.slice(path.indexOf(folder)), folder];
    if (done.has(folder)) return null;
    for (const next of uses[folder] ?? []) {
      const cycle = visit(next, [...path, folder]);
      if (cycle !== null) return cycle;
    }
    done.add(folder);
    return null;
  };
  for (const folder of Object.keys(uses)) {
    const cycle = visit(folder, []);
    if (cycle !== null) return cycle;
  }
  return null;
}

describe("the front end's folders", () => {
  it("have no cycle", () => {
    expect(cycleOf(kUses)).toBeNull();
    for (const [folder, used] of Object.entries(kUses)) {
      for (const name of used) expect(kUses[name], `${folder}/ uses ${name}/`).toBeDefined();
    }
  });

  it("are all in the table", () => {
    const folders = readdirSync(source).filter((name) => statSync(join(source, name)).isDirectory());
    expect(folders.filter((name) => kUses[name] === undefined)).toEqual([]);
  });

  it("import only what the table allows", () => {
    const found: string[] = [];
    for (const file of files(source)) {
      for (const path of importsOf(readFileSync(file, "utf8"))) {
        const why = refusal(kUses, source, file, normalize(join(dirname(file), path)));
        if (why !== null) found.push(why);
      }
    }
    expect(found).toEqual([]);
  });
});

describe("the boundary check", () => {
  const root = "/src";
  const uses: Uses = { bridge: [], terminal: ["bridge"], workspace: ["bridge", "terminal"], app: ["workspace"] };

  it.each([
    ["a feature uses the bridge", "terminal/a.ts", "bridge/b.ts", null],
    ["a declared feature", "workspace/a.ts", "terminal/b.ts", null],
    ["its own folder, deeper", "workspace/a.ts", "workspace/parts/b.ts", null],
    ["the top of src/", "main.tsx", "app/App.tsx", null],
    ["a test uses test/", "terminal/a.test.ts", "../test/fake.ts", null],
    ["upwards", "terminal/a.ts", "workspace/b.ts", "terminal/ may not import from workspace/ (terminal/a.ts)"],
    ["from the bottom up", "bridge/a.ts", "app/b.ts", "bridge/ may not import from app/ (bridge/a.ts)"],
    ["not transitively", "app/a.ts", "terminal/b.ts", "app/ may not import from terminal/ (app/a.ts)"],
    ["test/ outside a test", "terminal/a.ts", "../test/fake.ts", "terminal/a.ts imports ../test/fake.ts from outside src/"],
    ["an unknown folder", "extra/a.ts", "bridge/b.ts", "extra/ has no place in the front end's folders (extra/a.ts)"],
    ["main.tsx from a folder", "app/a.ts", "main.tsx", "app/a.ts imports from the top of src/"],
  ])("%s", (_, file, target, expected) => {
    expect(refusal(uses, root, join(root, file), normalize(join(root, target)))).toBe(expected);
  });

  it("reads every form of import", () => {
    // Written so that this file's own scan does not take them for imports.
    const q = (path: string) => JSON.stringify(path);
    const text = [
      `import { a } from ${q("../bridge/a")};`,
      `import type { B } from ${q("../shell/b").replaceAll('"', "'")};`,
      `import ${q("../styles/app.css")};`,
      `export { c } from ${q("./c")};`,
      `const Page = lazy(() => import(${q("../settings/Page")}));`,
      `import { useState } from ${q("react")};`,
    ].join("\n");
    expect(importsOf(text)).toEqual(["../bridge/a", "../shell/b", "../styles/app.css", "./c", "../settings/Page"]);
  });

  it("finds a cycle", () => {
    expect(cycleOf({ a: ["b"], b: ["c"], c: ["a"] })).toEqual(["a", "b", "c", "a"]);
    expect(cycleOf(uses)).toBeNull();
  });
});
