import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { DraftsState } from "./drafts";
import type { DraftEntry, FilesEntry, Preview, TextView } from "./files_api";
import { type FilesEffect, type FilesEvent, type FilesState, type Listing, type Opened, reduceFiles, startFiles } from "./files_reducer";

const kResource = "7b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const kRevision = (n: number) => String(n).repeat(64).slice(0, 64);
const kConflict = "The file changed on disk. Your draft is retained; reload the file before saving again.";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (message: string, code = "files_failed"): Outcome<never> => ({ ok: false, failure: { kind: "error", code, message } as Failure });

const entry = (entryId: string, displayName: string, kind = "file") => ({ entryId, displayName, kind, byteSize: 1 }) as FilesEntry;
const text = (body: string, revision: number, editable = true) =>
  ({ schemaVersion: 1, resourceId: kResource, entryId: "f", text: body, revision: kRevision(revision), encoding: "utf8", lineEnding: "lf", editable }) as TextView;
const png = { mime: "image/png", bytes: new Uint8Array([1]) } as Preview;

// A bound pane whose root lists `entries`.
const bound = (...entries: FilesEntry[]): FilesEvent[] => [
  { kind: "ensured", outcome: ok({ root: { entryId: "r" } }) },
  { kind: "listed", entryId: "r", outcome: ok({ entries }) },
];

const ref = (entryId: string) => ({ resourceId: kResource, entryId });
const at = (path: string, entryId = "f"): Opened => ({ ref: ref(entryId), path: path.split("/") });
// a.txt opened from the tree and read as `body`, at revision `revision`.
const openA = (body = "old\n", revision = 1, draft?: DraftEntry): FilesEvent[] => [
  ...bound(entry("f", "a.txt")),
  { kind: "choose", entry: entry("f", "a.txt"), path: ["a.txt"] },
  { kind: "textRead", opens: 1, path: ["a.txt"], purpose: "open", outcome: ok(text(body, revision)), draft },
];
const readA: FilesEffect = { kind: "readText", opens: 1, ref: ref("f"), path: ["a.txt"], purpose: "open" };
const keepA = (body: string, revision = 1): FilesEffect => ({ kind: "keepDraft", path: ["a.txt"], text: body, base: kRevision(revision) });
const dropA: FilesEffect = { kind: "dropDraft", path: ["a.txt"] };
const saveA = (body: string, base: number): FilesEffect => ({ kind: "save", opens: 1, ref: ref("f"), path: ["a.txt"], base: kRevision(base), text: body });
const savedA = (outcome: Outcome<TextView>, opens = 1): FilesEvent => ({ kind: "saved", opens, path: ["a.txt"], outcome });
const reread = (purpose: "reload" | "compare"): FilesEffect => ({ kind: "readText", opens: 1, ref: ref("f"), path: ["a.txt"], purpose });
const reReadA = (purpose: "reload" | "compare", outcome: Outcome<TextView>): FilesEvent => ({ kind: "textRead", opens: 1, path: ["a.txt"], purpose, outcome });

interface Case {
  name: string;
  events: FilesEvent[];
  state: Partial<FilesState>;
  effects: FilesEffect[];
}

const treeCases: Case[] = [
  {
    name: "a folder clicked is listed each time it opens; the row clicked becomes the active one",
    events: [
      ...bound(entry("src", "src", "directory")),
      { kind: "choose", entry: entry("src", "src", "directory"), path: ["src"] },
      { kind: "listed", entryId: "src", outcome: failed("The folder could not be listed.") },
      { kind: "choose", entry: entry("src", "src", "directory"), path: ["src"] },
      { kind: "choose", entry: entry("src", "src", "directory"), path: ["src"] },
    ],
    state: { tree: { listings: new Map<string, Listing>([["r", { entries: [entry("src", "src", "directory")] }], ["src", "loading"]]), expanded: new Set(["r", "src"]), activeId: "src", moved: 0 } },
    effects: [{ kind: "list", entryId: "r" }, { kind: "list", entryId: "src" }, { kind: "list", entryId: "src" }],
  },
  {
    name: "a folder that could not be bound says why and lists nothing; keys on an empty tree do nothing",
    events: [{ kind: "ensured", outcome: failed("The workspace folder is gone.") }, { kind: "treeKey", key: "ArrowDown" }, { kind: "treeKey", key: "Enter" }],
    state: { rootId: null, failure: "The workspace folder is gone." },
    effects: [],
  },
];

// The tree of the keyboard: src/ (lib/ with b.cpp, and a.cpp) and top.txt.
const kTree = {
  r: [entry("src", "src", "directory"), entry("top", "top.txt")],
  src: [entry("lib", "lib", "directory"), entry("a", "a.cpp")],
  lib: [entry("b", "b.cpp")],
};
const listedTree = (id: keyof typeof kTree): FilesEvent => ({ kind: "listed", entryId: id, outcome: ok({ entries: kTree[id] }) });
const keys = (...pressed: string[]): FilesEvent[] => pressed.map((key) => ({ kind: "treeKey", key }));

describe("the Files tree by keyboard", () => {
  it.each([
    { pressed: [], active: "src", expanded: ["r"] },
    { pressed: ["ArrowRight"], active: "src", expanded: ["r", "src"], lists: ["src"] },
    { pressed: ["ArrowRight", "ArrowRight"], active: "lib", expanded: ["r", "src"], lists: ["src"] },
    { pressed: ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight"], active: "b", expanded: ["r", "src", "lib"], lists: ["src", "lib"] },
    // Left from a file goes to its folder, then closes it.
    { pressed: ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft"], active: "lib", expanded: ["r", "src", "lib"], lists: ["src", "lib"] },
    { pressed: ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft", "ArrowDown"], active: "a", expanded: ["r", "src"], lists: ["src", "lib"] },
    // Right on a file stays; so do moves past the ends.
    { pressed: ["ArrowDown", "ArrowDown", "ArrowRight", "ArrowDown", "ArrowUp", "ArrowUp"], active: "src", expanded: ["r"] },
    { pressed: ["End", "ArrowDown", "Home", "ArrowUp"], active: "src", expanded: ["r"] },
    { pressed: ["End"], active: "top", expanded: ["r"] },
    { pressed: ["ArrowLeft"], active: "src", expanded: ["r"] },
  ])("$pressed leaves $active active", ({ pressed, active, expanded, lists = [] }) => {
    // Each folder opened answers before the next key.
    const events: FilesEvent[] = [...bound(...kTree.r)];
    for (const event of keys(...pressed)) {
      const before = play(reduceFiles, startFiles(kResource).state, events).state.tree.expanded;
      events.push(event);
      const after = play(reduceFiles, startFiles(kResource).state, events).state.tree.expanded;
      for (const id of ["src", "lib"] as const) if (!before.has(id) && after.has(id)) events.push(listedTree(id));
    }
    const played = play(reduceFiles, startFiles(kResource).state, events);
    const activeId = played.state.tree.activeId ?? kTree.r[0]!.entryId;
    expect(activeId).toBe(active);
    expect([...played.state.tree.expanded]).toEqual(expanded);
    expect(played.effects.filter((effect) => effect.kind === "list").map((effect) => (effect as { entryId: string }).entryId)).toEqual(["r", ...lists]);
  });

  it("opens what the active row names on Space or Enter: a file, or a folder", () => {
    const played = play(reduceFiles, startFiles(kResource).state, [...bound(...kTree.r), ...keys("End", " "), ...keys("Home", "Enter")]);
    expect(played.state.opened).toEqual({ ref: ref("top"), path: ["top.txt"] });
    expect(played.state.tree.expanded.has("src")).toBe(true);
    expect(played.effects.slice(1)).toEqual([{ kind: "readText", opens: 1, ref: ref("top"), path: ["top.txt"], purpose: "open" }, { kind: "list", entryId: "src" }]);
  });
});

const openCases: Case[] = [
  {
    name: "a name previewed opens as its preview",
    events: [...bound(entry("p", "dot.png")), { kind: "choose", entry: entry("p", "dot.png"), path: ["dot.png"] }, { kind: "previewed", opens: 1, otherwise: null, outcome: ok(png) }],
    state: { file: { shown: { kind: "preview", preview: png }, status: null, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, { kind: "preview", opens: 1, ref: ref("p"), otherwise: null }],
  },
  {
    name: "a text that turns out binary is previewed, and says the text's sentence when that fails too",
    events: [
      ...bound(entry("f", "a.txt")),
      { kind: "choose", entry: entry("f", "a.txt"), path: ["a.txt"] },
      { kind: "textRead", opens: 1, path: ["a.txt"], purpose: "open", outcome: failed("This file is not text.", "files_binary") },
      { kind: "previewed", opens: 1, otherwise: "This file is not text.", outcome: failed("No preview.") },
    ],
    state: { file: { shown: { kind: "failure", message: "This file is not text." }, status: null, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, readA, { kind: "preview", opens: 1, ref: ref("f"), otherwise: "This file is not text." }],
  },
  {
    name: "a draft kept opens over the file's text, and says so when the file changed since it was made",
    events: openA("theirs\n", 2, { path: ["a.txt"], draftText: "mine\n", baselineRevision: kRevision(1) }),
    state: { file: { shown: { kind: "text", view: text("theirs\n", 2), text: "mine\n", base: kRevision(1), stale: true }, status: null, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, readA],
  },
  {
    name: "a link opens its file at its spot; the answers for the file open before it are dropped",
    events: [
      ...bound(entry("f", "a.txt")),
      { kind: "choose", entry: entry("f", "a.txt"), path: ["a.txt"] },
      { kind: "open", opened: { ...at("src/long.cpp", "l"), at: { line: 120, column: 3 } } },
      { kind: "textRead", opens: 1, path: ["a.txt"], purpose: "open", outcome: ok(text("old\n", 1)) },
    ],
    state: { opens: 2, opened: { ...at("src/long.cpp", "l"), at: { line: 120, column: 3 } }, file: { shown: { kind: "loading" }, status: null, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, readA, { kind: "readText", opens: 2, ref: ref("l"), path: ["src", "long.cpp"], purpose: "open" }],
  },
  {
    name: "a draft offered opens once its path resolves; one that does not says why",
    events: [
      ...bound(),
      { kind: "openDraft", path: ["gone.txt"] },
      { kind: "resolved", path: ["gone.txt"], outcome: failed("That file is no longer in the workspace.") },
      { kind: "openDraft", path: ["notes.txt"] },
      { kind: "resolved", path: ["notes.txt"], outcome: ok(ref("n")) },
    ],
    state: { failure: "That file is no longer in the workspace.", opened: at("notes.txt", "n") },
    effects: [
      { kind: "list", entryId: "r" },
      { kind: "resolve", path: ["gone.txt"] },
      { kind: "resolve", path: ["notes.txt"] },
      { kind: "readText", opens: 1, ref: ref("n"), path: ["notes.txt"], purpose: "open" },
    ],
  },
  {
    name: "drafts this build cannot read are copied out as path and text",
    events: [
      { kind: "draftsChanged", drafts: { entries: [{ path: ["a.txt"], draftText: "mine" }, { path: ["b", "c.txt"] }], readOnly: true, recoveryMessage: "Unreadable.", failure: null } as DraftsState },
      { kind: "copyDrafts" },
      { kind: "copied", done: false },
    ],
    state: { copied: "The drafts could not be put on the clipboard." },
    effects: [{ kind: "copy", text: "a.txt\nmine\n\nb/c.txt\n" }],
  },
];

const editCases: Case[] = [
  {
    name: "an edit is kept as a draft until it matches the file again; Save sends it once, and its answer lets the draft go and tells the changes pane",
    events: [
      ...openA(),
      { kind: "save" },
      { kind: "edit", text: "new\n" },
      { kind: "edit", text: "old\n" },
      { kind: "edit", text: "new\n" },
      { kind: "save" },
      { kind: "save" },
      savedA(ok(text("new\n", 9))),
    ],
    state: { file: { shown: { kind: "text", view: text("new\n", 9), text: "new\n", base: kRevision(9), stale: false }, status: null, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, readA, keepA("new\n"), dropA, keepA("new\n"), saveA("new\n", 1), dropA, { kind: "touched" }],
  },
  {
    name: "a read-only file is never saved",
    events: [...bound(entry("f", "a.txt")), { kind: "choose", entry: entry("f", "a.txt"), path: ["a.txt"] }, { kind: "textRead", opens: 1, path: ["a.txt"], purpose: "open", outcome: ok(text("x", 1, false)) }, { kind: "edit", text: "y" }, { kind: "save" }],
    state: {},
    effects: [{ kind: "list", entryId: "r" }, readA, keepA("y")],
  },
  {
    name: "a save refused because the file changed keeps the text; Keep mine asks, then saves against the revision compared, and a file changed again is compared anew",
    events: [
      ...openA(),
      { kind: "edit", text: "mine\n" },
      { kind: "save" },
      savedA(failed(kConflict, "files_revision_conflict")),
      { kind: "compare" },
      reReadA("compare", ok(text("theirs\n", 2))),
      { kind: "keepMine" },
      { kind: "cancelQuestion" },
      { kind: "keepMine" },
      { kind: "answer" },
      savedA(failed(kConflict, "files_revision_conflict")),
      reReadA("compare", ok(text("theirs again\n", 3))),
    ],
    state: {
      file: {
        shown: { kind: "text", view: text("old\n", 1), text: "mine\n", base: kRevision(1), stale: false },
        status: { message: kConflict, conflict: true },
        disk: text("theirs again\n", 3),
        asking: null,
        saving: false,
      },
    },
    effects: [{ kind: "list", entryId: "r" }, readA, keepA("mine\n"), saveA("mine\n", 1), reread("compare"), saveA("mine\n", 2), reread("compare")],
  },
  {
    name: "Reload asks while edits are unsaved, and once answered loads the file and lets the draft go",
    events: [...openA(), { kind: "edit", text: "mine\n" }, { kind: "reload" }, { kind: "cancelQuestion" }, { kind: "reload" }, { kind: "answer" }, reReadA("reload", ok(text("theirs\n", 2)))],
    state: { file: { shown: { kind: "text", view: text("theirs\n", 2), text: "theirs\n", base: kRevision(2), stale: false }, status: null, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, readA, keepA("mine\n"), reread("reload"), dropA],
  },
  {
    name: "Reload of a file not edited asks nothing; a failed read says why and keeps the text",
    events: [...openA(), { kind: "reload" }, reReadA("reload", failed("The file is gone."))],
    state: { file: { shown: { kind: "text", view: text("old\n", 1), text: "old\n", base: kRevision(1), stale: false }, status: { message: "The file is gone.", conflict: false }, disk: null, asking: null, saving: false } },
    effects: [{ kind: "list", entryId: "r" }, readA, reread("reload")],
  },
  {
    name: "a save that went through after another file was opened still lets its draft go",
    events: [...openA(), { kind: "edit", text: "mine\n" }, { kind: "save" }, { kind: "open", opened: at("b.txt", "b") }, savedA(ok(text("mine\n", 9))), savedA(failed("No."))],
    state: { opens: 2, file: { shown: { kind: "loading" }, status: null, disk: null, asking: null, saving: false } },
    effects: [
      { kind: "list", entryId: "r" },
      readA,
      keepA("mine\n"),
      saveA("mine\n", 1),
      { kind: "readText", opens: 2, ref: ref("b"), path: ["b.txt"], purpose: "open" },
      dropA,
      { kind: "touched" },
    ],
  },
];

describe("the Files reducer", () => {
  it("starts binding the folder and loading the drafts", () => {
    expect(startFiles(kResource).effects).toEqual([{ kind: "ensure" }, { kind: "loadDrafts" }]);
  });

  describe.each([
    ["the tree", treeCases],
    ["opening a file", openCases],
    ["editing and saving", editCases],
  ])("%s", (_, cases) => {
    it.each(cases)("$name", ({ events, state, effects }) => {
      const played = play(reduceFiles, startFiles(kResource).state, events);
      expect(played.state).toMatchObject(state);
      expect(played.effects).toEqual(effects);
    });
  });
});
