// The changes pane as a state machine: the view the core last answered,
// whether one of the user's calls is out and the failure of the last one
// beside the control that made it; the files selected, the diff of the one
// picked and the questions asked before a discard or a staging of conflicts;
// the commit box; and the following of the work tree.
// The view is read when the pane opens, when the window gets the focus back
// (a read of the user's), and soon after word that the work tree changed:
// from the core's watch of it and from the window (a Files save, a command
// that ended in one of the workspace's terminals, a chat turn or task run
// that ended there). Word that comes in a burst makes one read, which runs
// quietly: it shows no progress and holds no control back; none runs while
// the window is hidden. A write's reply replaces the view, and an answer
// never replaces one from a call sent after it. One call of the user's at a
// time: a second press while one is out is ignored, so nothing is sent twice.

import type { Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import {
  type ChangedFile,
  type ChangesView,
  type FileDiff,
  type Group,
  type Groups,
  type WatchView,
  commitMessageRefusal,
  groupsOf,
  isBusy,
  mayHoldConflictMarkers,
  rowKey,
} from "./changes_api";

// The controls a failure shows beside.
export type Control = "read" | "files" | "commit" | "remote";

export type Write =
  | { kind: "stage"; paths: string[] }
  | { kind: "unstage"; paths: string[] }
  | { kind: "discard"; paths: string[] }
  | { kind: "stageAll" }
  | { kind: "commit"; message: string; stageAll: boolean }
  | { kind: "pull" }
  | { kind: "push" };

const kWrites: Record<Write["kind"], { control: Control; label: string }> = {
  stage: { control: "files", label: "Staging…" },
  unstage: { control: "files", label: "Unstaging…" },
  discard: { control: "files", label: "Discarding…" },
  stageAll: { control: "files", label: "Staging all…" },
  commit: { control: "commit", label: "Committing…" },
  pull: { control: "remote", label: "Pulling…" },
  push: { control: "remote", label: "Pushing…" },
};

interface Running {
  control: Control;
  label: string;
  call: number;
  // A write of the file actions takes its button out of use while it runs
  // (and the staged files leave the selection): once it is answered, the
  // focus goes back to the list, to the first of these files still listed.
  focusTo: string[] | null;
}

// A staging that waits for the user's answer: the files it stages (null for
// Stage all) and the conflicted ones that may still hold markers.
interface Staging {
  files: ChangedFile[] | null;
  marked: ChangedFile[];
}

export interface ChangesState {
  workspaceId: string;
  view: ChangesView | null;
  groups: Groups | null;
  // Set when the last read failed: the view shown is the one before it.
  stale: string | null;
  running: Running | null;
  failure: { control: Control; message: string } | null;
  // Every call is numbered as it is sent; the view shown is the answer of
  // the call numbered `shown`.
  sent: number;
  shown: number;

  // Word of a change waits a moment for more.
  settling: boolean;
  // A read asked for by word of a change, waiting for the call out or for
  // the window to show; and whether one such read is out.
  wanted: boolean;
  quiet: boolean;
  hidden: boolean;
  // The generation of the work tree the core's watch last answered; 0
  // before its first answer.
  watched: number;

  // The keys (rowKey) of the selected rows.
  selected: ReadonlySet<string>;
  lanes: boolean;
  // The file whose diff is shown, by its row and path; the reads of a diff
  // asked for (only the last one's answer is taken) and that answer, kept
  // with the file it was read for.
  picked: { key: string; path: string } | null;
  diffReads: number;
  diff: { of: string; diff: FileDiff | null; failure: string | null } | null;

  // The files whose staging waits for the search for conflict markers.
  checking: { files: ChangedFile[] | null } | null;
  asking: Staging | null;
  confirming: ChangedFile[] | null;
  // Once a write of the file actions is answered, the files to give the
  // focus back to (a new object each time).
  focusBack: { paths: string[] } | null;

  message: string;
  stageAll: boolean;
  refusal: string | null;
}

export type ChangesEvent =
  // Refresh, or the window got the focus back.
  | { kind: "refresh" }
  | { kind: "read"; call: number; outcome: Outcome<ChangesView> }
  | { kind: "quietRead"; call: number; outcome: Outcome<ChangesView> }
  | { kind: "written"; call: number; write: Write; outcome: Outcome<ChangesView> }
  | { kind: "touched"; workspaceId: string }
  | { kind: "runCompleted"; payload: unknown }
  | { kind: "watched"; outcome: Outcome<WatchView> }
  | { kind: "watchAgain" }
  | { kind: "visibility"; hidden: boolean }
  // The moment after word of a change has passed; a busy read's wait is over.
  | { kind: "settled"; hidden: boolean }
  | { kind: "retry"; hidden: boolean }
  | { kind: "toggle"; key: string }
  | { kind: "showDiff"; group: Group; file: ChangedFile }
  | { kind: "diffRead"; number: number; file: ChangedFile; outcome: Outcome<FileDiff> }
  | { kind: "stage" }
  | { kind: "stageAll" }
  | { kind: "unstage" }
  | { kind: "conflictsRead"; files: ChangedFile[]; diffs: Outcome<FileDiff>[] }
  | { kind: "confirmStage" }
  | { kind: "cancelStage" }
  | { kind: "askDiscard" }
  | { kind: "confirmDiscard" }
  | { kind: "cancelDiscard" }
  | { kind: "pull" }
  | { kind: "push" }
  | { kind: "typeMessage"; text: string }
  | { kind: "setStageAll"; on: boolean }
  | { kind: "commit" }
  | { kind: "toggleLanes" };

export type ChangesEffect =
  // Hears the window's focus and visibility, word of the work tree and the
  // task runs that end, while the pane is in the page.
  | { kind: "follow" }
  // A read of the user's: the other screens' warm-ups wait until its answer
  // is drawn.
  | { kind: "read"; call: number }
  | { kind: "readQuietly"; call: number }
  | { kind: "write"; call: number; write: Write }
  | { kind: "readDiff"; number: number; file: ChangedFile }
  // The diff of each conflicted file, one after the other.
  | { kind: "readConflicts"; files: ChangedFile[] }
  // Answers "settled" a moment later.
  | { kind: "settle" }
  // Answers "retry" once a busy workspace had time to finish.
  | { kind: "retryLater" }
  | { kind: "wait"; generation: number }
  // Answers "watchAgain" a while after a failed wait.
  | { kind: "waitLater" };

type Next = Step<ChangesState, ChangesEffect>;

const kReading = "Reading changes…";

export function startChanges(workspaceId: string): Next {
  const state: ChangesState = {
    workspaceId,
    view: null,
    groups: null,
    stale: null,
    running: { control: "read", label: kReading, call: 1, focusTo: null },
    failure: null,
    sent: 1,
    shown: 0,
    settling: false,
    wanted: false,
    quiet: false,
    hidden: false,
    watched: 0,
    selected: new Set(),
    lanes: false,
    picked: null,
    diffReads: 0,
    diff: null,
    checking: null,
    asking: null,
    confirming: null,
    focusBack: null,
    message: "",
    stageAll: false,
    refusal: null,
  };
  return step(state, { kind: "read", call: 1 }, { kind: "follow" }, { kind: "wait", generation: 0 });
}

// `first`, then what `next` makes of its state.
function then(first: Next, next: (state: ChangesState) => Next): Next {
  const second = next(first.state);
  return step(second.state, ...first.effects, ...second.effects);
}

// The files of `group` whose rows are selected, in the order the view lists them.
export function selectedFiles({ groups, selected }: Pick<ChangesState, "groups" | "selected">, group: Group): ChangedFile[] {
  return groups === null || selected.size === 0 ? [] : groups[group].filter((file) => selected.has(rowKey(group, file)));
}

const pathsOf = (files: ChangedFile[]) => files.map((file) => file.path);

// The selected keys still naming a file of `groups`: `old` itself when all
// do, so an unchanged selection draws nothing again.
function keptSelection(old: ReadonlySet<string>, groups: Groups): ReadonlySet<string> {
  if (old.size === 0) return old;
  const keys = new Set([...groups.staged.map((f) => rowKey("staged", f)), ...groups.unstaged.map((f) => rowKey("unstaged", f))]);
  const kept = new Set([...old].filter((key) => keys.has(key)));
  return kept.size === old.size ? old : kept;
}

// The file picked, as the view lists it now.
function pickedFile(state: ChangesState): ChangedFile | null {
  const { picked, view } = state;
  if (picked === null || view === null) return null;
  return view.files.find((file) => file.path === picked.path) ?? null;
}

// A file's identity within a view: its path and status.
const identity = (file: ChangedFile | null) => (file === null ? null : `${file.status}:${file.path}`);

// The diff the pane shows: always the picked file's; until its answer comes
// the pane says it is reading.
export function shownDiff(state: ChangesState) {
  const file = pickedFile(state);
  const of = identity(file);
  const answer = state.diff !== null && state.diff.of === of ? state.diff : null;
  return {
    key: file === null ? null : (state.picked?.key ?? null),
    file,
    diff: answer?.diff ?? null,
    failure: answer?.failure ?? null,
    reading: file !== null && answer === null,
  };
}

// The picked file's diff is read again (a stage or a commit changes what it
// shows); the answers of reads asked for before are dropped.
function readDiff(state: ChangesState): Next {
  if (state.picked === null) return step(state);
  const diffReads = state.diffReads + 1;
  const file = pickedFile(state);
  const next = { ...state, diffReads };
  return file === null ? step(next) : step(next, { kind: "readDiff", number: diffReads, file });
}

// Shows the view the call numbered `call` answered, unless a later call's
// answer is shown already. A selection outlives it only for files it still
// lists.
function show(state: ChangesState, call: number, view: ChangesView): Next {
  if (call < state.shown) return step(state);
  const groups = groupsOf(view);
  return readDiff({ ...state, shown: call, view, groups, stale: null, selected: keptSelection(state.selected, groups) });
}

// A failed read leaves the view shown marked as out of date, unless a later
// call's answer is shown.
const staleAfter = (state: ChangesState, call: number, message: string): ChangesState => (call >= state.shown ? { ...state, stale: message } : state);

function readIfWanted(state: ChangesState): Next {
  if (!state.wanted || state.running !== null || state.quiet || state.hidden) return step(state);
  const call = state.sent + 1;
  return step({ ...state, wanted: false, quiet: true, sent: call }, { kind: "readQuietly", call });
}

// Word that the work tree changed: one read a moment after the burst.
function word(state: ChangesState): Next {
  return state.settling ? step(state) : step({ ...state, settling: true }, { kind: "settle" });
}

function refresh(state: ChangesState): Next {
  if (state.running !== null) return step(state);
  const call = state.sent + 1;
  return step({ ...state, sent: call, running: { control: "read", label: kReading, call, focusTo: null } }, { kind: "read", call });
}

function write(state: ChangesState, what: Write): Next {
  if (state.running !== null) return step(state);
  const { control, label } = kWrites[what.kind];
  const call = state.sent + 1;
  const focusTo = control === "files" ? pathsOf([...selectedFiles(state, "unstaged"), ...selectedFiles(state, "staged")]) : null;
  return step({ ...state, sent: call, running: { control, label, call, focusTo } }, { kind: "write", call, write: what });
}

function written(state: ChangesState, event: Extract<ChangesEvent, { kind: "written" }>): Next {
  const focusTo = state.running?.focusTo ?? null;
  const next: ChangesState = { ...state, running: null, focusBack: focusTo === null ? state.focusBack : { paths: focusTo } };
  const { outcome } = event;
  if (!outcome.ok) return readIfWanted({ ...next, failure: { control: kWrites[event.write.kind].control, message: outcome.failure.message } });
  const cleared = event.write.kind === "commit" ? { ...next, failure: null, message: "" } : { ...next, failure: null };
  return then(show(cleared, event.call, outcome.value), readIfWanted);
}

function watched(state: ChangesState, outcome: Outcome<WatchView>): Next {
  if (!outcome.ok) return step(state, { kind: "waitLater" });
  const { generation, watching } = outcome.value;
  const changed = state.watched !== 0 && generation !== state.watched;
  const next = { ...state, watched: generation };
  const waited: Next = changed ? word(next) : step(next);
  // A tree the core does not watch is waited on no more.
  return watching ? step(waited.state, ...waited.effects, { kind: "wait", generation }) : waited;
}

// A run of this workspace, or one started from it.
function runOf(workspaceId: string, payload: unknown): boolean {
  const run = payload as { workspace?: unknown; sourceWorkspace?: unknown } | null;
  return run?.workspace === workspaceId || run?.sourceWorkspace === workspaceId;
}

// A conflicted file still holding git's markers is staged only once the
// user says so: staged, git takes the conflict for resolved.
function stage(state: ChangesState, files: ChangedFile[] | null): Next {
  if (state.running !== null || state.checking !== null || state.groups === null) return step(state);
  const conflicted = (files ?? state.groups.unstaged).filter((file) => file.status === "conflicted");
  if (conflicted.length === 0) return send(state, files);
  return step({ ...state, checking: { files } }, { kind: "readConflicts", files: conflicted });
}

const send = (state: ChangesState, files: ChangedFile[] | null) => write(state, files === null ? { kind: "stageAll" } : { kind: "stage", paths: pathsOf(files) });

// A file whose diff could not be read is counted among those with markers.
function conflictsRead(state: ChangesState, files: ChangedFile[], diffs: Outcome<FileDiff>[]): Next {
  if (state.checking === null) return step(state);
  const marked = files.filter((_, index) => {
    const diff = diffs[index];
    return diff === undefined || !diff.ok || mayHoldConflictMarkers(diff.value);
  });
  const next = { ...state, checking: null };
  const staged = state.checking.files;
  return marked.length === 0 ? send(next, staged) : step({ ...next, asking: { files: staged, marked } });
}

export function reduceChanges(state: ChangesState, event: ChangesEvent): Next {
  switch (event.kind) {
    case "refresh":
      return refresh(state);
    case "read": {
      const next = { ...state, running: null };
      const { outcome } = event;
      return then(outcome.ok ? show(next, event.call, outcome.value) : step(staleAfter(next, event.call, outcome.failure.message)), readIfWanted);
    }
    case "quietRead": {
      const next = { ...state, quiet: false };
      const { outcome } = event;
      if (outcome.ok) return then(show(next, event.call, outcome.value), readIfWanted);
      // A read of its own while another git call of the workspace runs is
      // refused as busy: it is asked for again a little later.
      if (isBusy(outcome.failure)) return then(step(next, { kind: "retryLater" }), readIfWanted);
      return readIfWanted(staleAfter(next, event.call, outcome.failure.message));
    }
    case "written":
      return written(state, event);
    case "touched":
      return event.workspaceId === state.workspaceId ? word(state) : step(state);
    case "runCompleted":
      return runOf(state.workspaceId, event.payload) ? word(state) : step(state);
    case "watched":
      return watched(state, event.outcome);
    case "watchAgain":
      return step(state, { kind: "wait", generation: state.watched });
    case "visibility": {
      // The view is read soon after the window shows again.
      const next = { ...state, hidden: event.hidden };
      return event.hidden ? step(next) : word(next);
    }
    case "settled":
      return readIfWanted({ ...state, settling: false, wanted: true, hidden: event.hidden });
    case "retry":
      return readIfWanted({ ...state, wanted: true, hidden: event.hidden });
    case "toggle": {
      const selected = new Set(state.selected);
      if (!selected.delete(event.key)) selected.add(event.key);
      return step({ ...state, selected });
    }
    case "showDiff": {
      const before = identity(pickedFile(state));
      const next = { ...state, picked: { key: rowKey(event.group, event.file), path: event.file.path } };
      return identity(pickedFile(next)) === before ? step(next) : readDiff(next);
    }
    case "diffRead": {
      if (event.number !== state.diffReads) return step(state);
      const { outcome } = event;
      const diff = { of: identity(event.file)!, diff: outcome.ok ? outcome.value : null, failure: outcome.ok ? null : outcome.failure.message };
      return step({ ...state, diff });
    }
    case "stage":
      return stage(state, selectedFiles(state, "unstaged"));
    case "stageAll":
      return stage(state, null);
    case "unstage":
      return write(state, { kind: "unstage", paths: pathsOf(selectedFiles(state, "staged")) });
    case "conflictsRead":
      return conflictsRead(state, event.files, event.diffs);
    case "confirmStage":
      return state.asking === null ? step(state) : send({ ...state, asking: null }, state.asking.files);
    case "cancelStage":
      return step({ ...state, asking: null });
    case "askDiscard":
      return step({ ...state, confirming: selectedFiles(state, "unstaged").filter((file) => file.status !== "untracked") });
    case "confirmDiscard":
      return state.confirming === null ? step(state) : write({ ...state, confirming: null }, { kind: "discard", paths: pathsOf(state.confirming) });
    case "cancelDiscard":
      return step({ ...state, confirming: null });
    case "pull":
    case "push":
      return write(state, { kind: event.kind });
    case "typeMessage":
      return step({ ...state, message: event.text, refusal: null });
    case "setStageAll":
      return step({ ...state, stageAll: event.on });
    case "commit": {
      // A message the core would refuse is refused here before anything is sent.
      const refusal = commitMessageRefusal(state.message);
      const next = { ...state, refusal };
      return refusal !== null ? step(next) : write(next, { kind: "commit", message: state.message, stageAll: state.stageAll });
    }
    case "toggleLanes":
      return step({ ...state, lanes: !state.lanes });
  }
}
