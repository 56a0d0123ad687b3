// A Files pane as a state machine: the workspace's folder bound under the
// pane's resource, its tree (the listing of each folder opened, which are
// open, and the row the keys move from), the unsaved drafts kept from
// before, and the file opened.
// The tree lists a folder each time it is opened. The arrow keys move its
// active row (up and down; right opens a folder or goes into it, left closes
// it or goes to its folder), Home and End go to the ends, and Enter or Space
// opens what the row names.
// An opened file is text with its encoding and line ending, or an image or
// PDF document previewed. A save names the revision the edit started from;
// when the file changed on disk meanwhile the user's text stays, and the
// pane offers to compare it with the file, then to keep the user's text
// (saved over the file as the comparison showed it) or to load the file
// again. Neither throws the user's text or the file's away without asking.
// Each file opened is numbered: the answers for one opened before are
// dropped, though what they did on disk is kept (a saved file's draft goes).

import type { Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { FileSpot } from "../shell/file_links";
import { type DraftsState, pathKey } from "./drafts";
import { type DraftEntry, type EntryRef, type FilesEntry, type Preview, type TextView, kConflictCode, previewedByName } from "./files_api";

export type Listing = { entries: FilesEntry[] } | { failure: string } | "loading";

export interface TreeState {
  listings: ReadonlyMap<string, Listing>;
  expanded: ReadonlySet<string>;
  // The entry the keys move from; the first row until one is chosen.
  activeId: string | null;
  // Moves with each move of the keys: the active row is scrolled into sight.
  moved: number;
}

export interface Row {
  entry: FilesEntry;
  depth: number;
  path: string[];
  // Its place among the entries of its folder, from 1, and their count.
  place: number;
  of: number;
}

export interface Opened {
  ref: EntryRef;
  path: string[];
  // Where the text opens, when a link said.
  at?: FileSpot;
}

type Shown =
  | { kind: "loading" }
  | { kind: "failure"; message: string }
  | { kind: "preview"; preview: Preview }
  | { kind: "text"; view: TextView; text: string; base: string; stale: boolean };

type Text = Extract<Shown, { kind: "text" }>;
export type Status = { message: string; conflict: boolean } | null;
// Reload drops the user's unsaved text; Keep mine writes over what another
// program wrote: each asks first.
export type Asking = "reload" | "keepMine" | null;

interface FileState {
  shown: Shown;
  status: Status;
  // The file as Compare read it from disk.
  disk: TextView | null;
  asking: Asking;
  saving: boolean;
}

export interface FilesState {
  resourceId: string;
  rootId: string | null;
  failure: string | null;
  drafts: DraftsState | null;
  // What became of copying the drafts this build cannot read.
  copied: string | null;
  tree: TreeState;
  opened: Opened | null;
  opens: number;
  file: FileState;
}

// What a read of a file's text is for.
type ReadFor = "open" | "reload" | "compare";

export type FilesEvent =
  | { kind: "ensured"; outcome: Outcome<{ root: { entryId: string } }> }
  | { kind: "draftsChanged"; drafts: DraftsState }
  | { kind: "copyDrafts" }
  | { kind: "copied"; done: boolean }
  | { kind: "listed"; entryId: string; outcome: Outcome<{ entries: FilesEntry[] }> }
  // A click on a row.
  | { kind: "choose"; entry: FilesEntry; path: string[] }
  | { kind: "treeKey"; key: string }
  // A file link followed.
  | { kind: "open"; opened: Opened }
  | { kind: "openDraft"; path: string[] }
  | { kind: "resolved"; path: string[]; outcome: Outcome<EntryRef> }
  // `draft`: the draft kept of the file when its text was read to open it.
  | { kind: "textRead"; opens: number; path: string[]; purpose: ReadFor; outcome: Outcome<TextView>; draft?: DraftEntry }
  | { kind: "previewed"; opens: number; otherwise: string | null; outcome: Outcome<Preview> }
  | { kind: "edit"; text: string }
  | { kind: "save" }
  | { kind: "saved"; opens: number; path: string[]; outcome: Outcome<TextView> }
  | { kind: "reload" }
  | { kind: "compare" }
  | { kind: "keepMine" }
  | { kind: "answer" }
  | { kind: "cancelQuestion" };

export type FilesEffect =
  | { kind: "ensure" }
  // Loads the drafts kept from before; their store reports each change.
  | { kind: "loadDrafts" }
  | { kind: "list"; entryId: string }
  | { kind: "resolve"; path: string[] }
  | { kind: "copy"; text: string }
  | { kind: "readText"; opens: number; ref: EntryRef; path: string[]; purpose: ReadFor }
  // `otherwise`: the sentence shown if the preview fails too (a file opened
  // as text that turned out binary).
  | { kind: "preview"; opens: number; ref: EntryRef; otherwise: string | null }
  | { kind: "save"; opens: number; ref: EntryRef; path: string[]; base: string; text: string }
  // The draft of `path`, edited from the file at `base`, kept for a restart;
  // or let go.
  | { kind: "keepDraft"; path: string[]; text: string; base: string }
  | { kind: "dropDraft"; path: string[] }
  // The workspace's changes pane hears of a save.
  | { kind: "touched" };

type Next = Step<FilesState, FilesEffect>;

const kTreeKeys = ["ArrowDown", "ArrowUp", "Home", "End", "ArrowRight", "ArrowLeft", "Enter", " "] as const;
// The keys the tree takes.
export const treeKeys: ReadonlySet<string> = new Set(kTreeKeys);

const freshFile = (): FileState => ({ shown: { kind: "loading" }, status: null, disk: null, asking: null, saving: false });

export function startFiles(resourceId: string): Next {
  const state: FilesState = {
    resourceId,
    rootId: null,
    failure: null,
    drafts: null,
    copied: null,
    tree: { listings: new Map(), expanded: new Set(), activeId: null, moved: 0 },
    opened: null,
    opens: 0,
    file: freshFile(),
  };
  return step(state, { kind: "ensure" }, { kind: "loadDrafts" });
}

// The rows of the tree as drawn: each folder's entries under it while it is open.
export function visibleRows(tree: Pick<TreeState, "listings" | "expanded">, rootId: string | null): Row[] {
  const rows: Row[] = [];
  const walk = (folderId: string, depth: number, at: string[]) => {
    const listing = tree.listings.get(folderId);
    if (listing === undefined || typeof listing !== "object" || !("entries" in listing)) return;
    listing.entries.forEach((entry, index) => {
      const path = [...at, entry.displayName];
      rows.push({ entry, depth, path, place: index + 1, of: listing.entries.length });
      if (entry.kind === "directory" && tree.expanded.has(entry.entryId)) walk(entry.entryId, depth + 1, path);
    });
  };
  if (rootId !== null) walk(rootId, 0, []);
  return rows;
}

// The index of the active row among `rows`.
export function activeIndex(tree: TreeState, rows: Row[]): number {
  const found = rows.findIndex((row) => row.entry.entryId === tree.activeId);
  return found >= 0 ? found : 0;
}

const withTree = (state: FilesState, tree: Partial<TreeState>): FilesState => ({ ...state, tree: { ...state.tree, ...tree } });

// A folder opened is listed (again); one open is closed.
function toggle(state: FilesState, entry: FilesEntry): Next {
  const expanded = new Set(state.tree.expanded);
  if (expanded.delete(entry.entryId)) return step(withTree(state, { expanded }));
  expanded.add(entry.entryId);
  const listings = new Map(state.tree.listings).set(entry.entryId, "loading");
  return step(withTree(state, { expanded, listings }), { kind: "list", entryId: entry.entryId });
}

function choose(state: FilesState, row: Pick<Row, "entry" | "path">): Next {
  if (row.entry.kind === "directory") return toggle(state, row.entry);
  return open(state, { ref: { resourceId: state.resourceId, entryId: row.entry.entryId }, path: row.path });
}

// Makes row `index` (kept within the rows) the active one.
function moveTo(state: FilesState, rows: Row[], index: number): Next {
  const row = rows[Math.min(Math.max(index, 0), rows.length - 1)];
  if (row === undefined) return step(state);
  return step(withTree(state, { activeId: row.entry.entryId, moved: state.tree.moved + 1 }));
}

function treeKey(state: FilesState, key: string): Next {
  const rows = visibleRows(state.tree, state.rootId);
  const active = activeIndex(state.tree, rows);
  const row = rows[active];
  if (row === undefined) return step(state);
  const open = row.entry.kind === "directory" && state.tree.expanded.has(row.entry.entryId);
  switch (key as (typeof kTreeKeys)[number]) {
    case "ArrowDown":
      return moveTo(state, rows, active + 1);
    case "ArrowUp":
      return moveTo(state, rows, active - 1);
    case "Home":
      return moveTo(state, rows, 0);
    case "End":
      return moveTo(state, rows, rows.length - 1);
    case "ArrowRight":
      if (row.entry.kind !== "directory") return step(state);
      if (!open) return toggle(state, row.entry);
      return rows[active + 1]?.depth === row.depth + 1 ? moveTo(state, rows, active + 1) : step(state);
    case "ArrowLeft": {
      if (open) return toggle(state, row.entry);
      const parent = rows.slice(0, active).findLastIndex((other) => other.depth === row.depth - 1);
      return parent >= 0 ? moveTo(state, rows, parent) : step(state);
    }
    case "Enter":
    case " ":
      return choose(state, row);
    default:
      return step(state);
  }
}

const nameOf = (path: readonly string[]) => path[path.length - 1] ?? "";

function open(state: FilesState, opened: Opened): Next {
  const opens = state.opens + 1;
  const next = { ...state, opened, opens, file: freshFile() };
  if (previewedByName(nameOf(opened.path))) return step(next, { kind: "preview", opens, ref: opened.ref, otherwise: null });
  return step(next, { kind: "readText", opens, ref: opened.ref, path: opened.path, purpose: "open" });
}

const withFile = (state: FilesState, file: Partial<FileState>): FilesState => ({ ...state, file: { ...state.file, ...file } });
const textOf = (view: TextView): Text => ({ kind: "text", view, text: view.text, base: view.revision, stale: false });

// The text differs from the file's, or was edited from an older revision of it.
export const unsaved = (shown: Text) => shown.text !== shown.view.text || shown.base !== shown.view.revision;

function opened(state: FilesState, outcome: Outcome<TextView>, draft: DraftEntry | undefined): Next {
  if (!outcome.ok) {
    const { failure } = outcome;
    if (failure.kind === "error" && failure.code === "files_binary" && state.opened !== null) {
      return step(state, { kind: "preview", opens: state.opens, ref: state.opened.ref, otherwise: failure.message });
    }
    return step(withFile(state, { shown: { kind: "failure", message: failure.message } }));
  }
  const view = outcome.value;
  if (draft?.draftText === undefined || draft.baselineRevision === undefined) return step(withFile(state, { shown: textOf(view) }));
  const shown: Text = { kind: "text", view, text: draft.draftText, base: draft.baselineRevision, stale: draft.baselineRevision !== view.revision };
  return step(withFile(state, { shown }));
}

function textRead(state: FilesState, event: Extract<FilesEvent, { kind: "textRead" }>): Next {
  const { outcome, purpose, path } = event;
  if (event.opens !== state.opens) {
    // The user let the edits go when they asked to reload.
    return purpose === "reload" && outcome.ok ? step(state, { kind: "dropDraft", path }) : step(state);
  }
  switch (purpose) {
    case "open":
      return opened(state, outcome, event.draft);
    case "reload":
      if (!outcome.ok) return step(withFile(state, { status: { message: outcome.failure.message, conflict: false } }));
      return step(withFile(state, { disk: null, status: null, shown: textOf(outcome.value) }), { kind: "dropDraft", path });
    case "compare":
      return step(withFile(state, outcome.ok ? { disk: outcome.value } : { status: { message: outcome.failure.message, conflict: false } }));
  }
}

// The text shown, with the file it was opened as, or null while none is.
function shownText(state: FilesState): { shown: Text; opened: Opened } | null {
  const { shown } = state.file;
  return shown.kind === "text" && state.opened !== null ? { shown, opened: state.opened } : null;
}

function reread(state: FilesState, purpose: ReadFor): Next {
  const { opened } = state;
  if (opened === null) return step(state);
  return step(state, { kind: "readText", opens: state.opens, ref: opened.ref, path: opened.path, purpose });
}

// The user's text, saved against the revision `base`.
function saveAgainst(state: FilesState, base: string): Next {
  const text = shownText(state);
  if (text === null || state.file.saving) return step(state);
  const { opened, shown } = text;
  return step(withFile(state, { saving: true }), { kind: "save", opens: state.opens, ref: opened.ref, path: opened.path, base, text: shown.text });
}

function saved(state: FilesState, { opens, path, outcome }: Extract<FilesEvent, { kind: "saved" }>): Next {
  // The file was saved all the same: its draft goes, and the changes pane hears of it.
  const done: FilesEffect[] = [{ kind: "dropDraft", path }, { kind: "touched" }];
  if (opens !== state.opens) return outcome.ok ? step(state, ...done) : step(state);
  if (!outcome.ok) {
    const { failure } = outcome;
    const conflict = failure.kind === "error" && failure.code === kConflictCode;
    const next = withFile(state, { saving: false, status: { message: failure.message, conflict } });
    // The file changed again since it was compared: compare anew.
    return conflict && state.file.disk !== null ? reread(next, "compare") : step(next);
  }
  return step(withFile(state, { saving: false, status: null, disk: null, shown: textOf(outcome.value) }), ...done);
}

function edit(state: FilesState, text: string): Next {
  const current = shownText(state);
  if (current === null) return step(state);
  const { shown, opened } = current;
  const next = withFile(state, { shown: { ...shown, text } });
  if (text === shown.view.text && shown.base === shown.view.revision) return step(next, { kind: "dropDraft", path: opened.path });
  return step(next, { kind: "keepDraft", path: opened.path, text, base: shown.base });
}

// Saved over the file as Compare showed it: a file changed again since is
// refused once more.
const keepMine = (state: FilesState): Next => (state.file.disk === null ? step(state) : saveAgainst(state, state.file.disk.revision));

export function reduceFiles(state: FilesState, event: FilesEvent): Next {
  switch (event.kind) {
    case "ensured": {
      const { outcome } = event;
      if (!outcome.ok) return step({ ...state, failure: outcome.failure.message });
      const rootId = outcome.value.root.entryId;
      const tree = { listings: new Map([[rootId, "loading" as const]]), expanded: new Set([rootId]), activeId: null, moved: 0 };
      return step({ ...state, rootId, tree }, { kind: "list", entryId: rootId });
    }
    case "draftsChanged":
      return step({ ...state, drafts: event.drafts });
    case "copyDrafts": {
      const entries = state.drafts?.entries ?? [];
      return step(state, { kind: "copy", text: entries.map((entry) => `${pathKey(entry.path)}\n${entry.draftText ?? ""}`).join("\n\n") });
    }
    case "copied":
      return step({ ...state, copied: event.done ? "The drafts are on the clipboard." : "The drafts could not be put on the clipboard." });
    case "listed": {
      const { outcome } = event;
      const listing: Listing = outcome.ok ? { entries: outcome.value.entries } : { failure: outcome.failure.message };
      return step(withTree(state, { listings: new Map(state.tree.listings).set(event.entryId, listing) }));
    }
    case "choose":
      return choose(withTree(state, { activeId: event.entry.entryId }), event);
    case "treeKey":
      return treeKey(state, event.key);
    case "open":
      return open(state, event.opened);
    case "openDraft":
      return step(state, { kind: "resolve", path: event.path });
    case "resolved":
      return event.outcome.ok ? open(state, { ref: event.outcome.value, path: event.path }) : step({ ...state, failure: event.outcome.failure.message });
    case "textRead":
      return textRead(state, event);
    case "previewed": {
      if (event.opens !== state.opens) return step(state);
      const { outcome } = event;
      return step(withFile(state, { shown: outcome.ok ? { kind: "preview", preview: outcome.value } : { kind: "failure", message: event.otherwise ?? outcome.failure.message } }));
    }
    case "edit":
      return edit(state, event.text);
    case "save": {
      const text = shownText(state);
      return text !== null && text.shown.view.editable && unsaved(text.shown) ? saveAgainst(state, text.shown.base) : step(state);
    }
    case "saved":
      return saved(state, event);
    case "reload": {
      const text = shownText(state);
      if (text === null) return step(state);
      return unsaved(text.shown) ? step(withFile(state, { asking: "reload" })) : reread(state, "reload");
    }
    case "compare":
      return reread(state, "compare");
    case "keepMine":
      return step(withFile(state, { asking: "keepMine" }));
    case "answer": {
      const { asking } = state.file;
      const next = withFile(state, { asking: null });
      if (asking === "reload") return reread(next, "reload");
      return asking === "keepMine" ? keepMine(next) : step(next);
    }
    case "cancelQuestion":
      return step(withFile(state, { asking: null }));
  }
}
