import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { ChangedFile, ChangesView, FileDiff } from "./changes_api";
import { type ChangesEffect, type ChangesEvent, type ChangesState, reduceChanges, shownDiff, startChanges } from "./changes_reducer";

const kWorkspace = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const kOther = "5b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (message: string, code = "git_failed"): Outcome<never> => ({ ok: false, failure: { kind: "error", code, message } as Failure });
const busy = failed("A changes probe for this workspace is already running.", "workspace_changes_busy");

const file = (path: string, status: ChangedFile["status"], staged: boolean, unstaged: boolean) => ({ path, status, staged, unstaged }) as ChangedFile;
const view = (...files: ChangedFile[]) => ({ isRepo: true, branch: "main", files, workspacePrefix: "" }) as ChangesView;
const diffOf = (...texts: string[]) =>
  ({ lines: texts.map((text, i) => ({ kind: "added", oldNumber: null, newNumber: i + 1, text })), truncated: false }) as unknown as FileDiff;

const a = file("a.txt", "modified", false, true);
const b = file("b.txt", "untracked", false, true);
const both = file("both.txt", "conflicted", false, true);
const aStaged = file("a.txt", "modified", true, false);
const first = view(a, b);

// The pane as it opened: its first read answered.
const opened = (shown: ChangesView = first): ChangesEvent[] => [{ kind: "read", call: 1, outcome: ok(shown) }];

interface Case {
  name: string;
  events: ChangesEvent[];
  state: Partial<ChangesState>;
  effects: ChangesEffect[];
}

const readCases: Case[] = [
  {
    name: "a press while a call is out is ignored, so nothing is sent twice",
    events: [{ kind: "refresh" }, ...opened(), { kind: "toggle", key: "unstaged:b.txt" }, { kind: "stage" }, { kind: "stage" }, { kind: "refresh" }],
    state: { running: { control: "files", label: "Staging…", call: 2, focusTo: ["b.txt"] }, sent: 2 },
    effects: [{ kind: "write", call: 2, write: { kind: "stage", paths: ["b.txt"] } }],
  },
  {
    name: "a failed read keeps the view shown, marked out of date, until an answer replaces it",
    events: [...opened(), { kind: "refresh" }, { kind: "read", call: 2, outcome: busy }],
    state: { view: first, stale: "A changes probe for this workspace is already running.", running: null },
    effects: [{ kind: "read", call: 2 }],
  },
  {
    name: "an older read's answer never replaces a write's, nor marks it out of date",
    events: [
      ...opened(),
      { kind: "touched", workspaceId: kWorkspace },
      { kind: "settled", hidden: false },
      { kind: "toggle", key: "unstaged:a.txt" },
      { kind: "stage" },
      { kind: "written", call: 3, write: { kind: "stage", paths: ["a.txt"] }, outcome: ok(view(aStaged, b)) },
      { kind: "quietRead", call: 2, outcome: ok(first) },
      { kind: "quietRead", call: 2, outcome: failed("late") },
    ],
    state: { view: view(aStaged, b), shown: 3, stale: null, running: null, quiet: false },
    effects: [
      { kind: "settle" },
      { kind: "readQuietly", call: 2 },
      { kind: "write", call: 3, write: { kind: "stage", paths: ["a.txt"] } },
    ],
  },
];

const followCases: Case[] = [
  {
    name: "word of a change in its workspace makes one read after the burst, quietly; another workspace's and its runs none",
    events: [
      ...opened(),
      { kind: "touched", workspaceId: kOther },
      { kind: "runCompleted", payload: { workspace: kOther, sourceWorkspace: kOther } },
      { kind: "touched", workspaceId: kWorkspace },
      { kind: "touched", workspaceId: kWorkspace },
      { kind: "runCompleted", payload: { workspace: kOther, sourceWorkspace: kWorkspace } },
      { kind: "settled", hidden: false },
    ],
    state: { settling: false, wanted: false, quiet: true, running: null, sent: 2 },
    effects: [{ kind: "settle" }, { kind: "readQuietly", call: 2 }],
  },
  {
    name: "the watch: its first answer is where it starts, each later generation a change; a failed wait is tried later",
    events: [
      ...opened(),
      { kind: "watched", outcome: ok({ generation: 4, watching: true }) },
      { kind: "watched", outcome: failed("gone") },
      { kind: "watchAgain" },
      { kind: "watched", outcome: ok({ generation: 4, watching: true }) },
      { kind: "watched", outcome: ok({ generation: 5, watching: true }) },
    ],
    state: { watched: 5, settling: true },
    effects: [
      { kind: "wait", generation: 4 },
      { kind: "waitLater" },
      { kind: "wait", generation: 4 },
      { kind: "wait", generation: 4 },
      { kind: "settle" },
      { kind: "wait", generation: 5 },
    ],
  },
  {
    name: "a tree the core does not watch is waited on no more",
    events: [...opened(), { kind: "watched", outcome: ok({ generation: 1, watching: false }) }],
    state: { watched: 1 },
    effects: [],
  },
  {
    name: "no read while the window is hidden; one soon after it shows again",
    events: [
      ...opened(),
      { kind: "touched", workspaceId: kWorkspace },
      { kind: "settled", hidden: true },
      { kind: "refresh" },
      { kind: "read", call: 2, outcome: ok(first) },
      { kind: "visibility", hidden: false },
      { kind: "settled", hidden: false },
    ],
    state: { hidden: false, wanted: false, quiet: true, sent: 3 },
    effects: [{ kind: "settle" }, { kind: "read", call: 2 }, { kind: "settle" }, { kind: "readQuietly", call: 3 }],
  },
  {
    name: "a read asked for while a call is out waits for its answer; a busy one is asked again later",
    events: [
      ...opened(),
      { kind: "pull" },
      { kind: "touched", workspaceId: kWorkspace },
      { kind: "settled", hidden: false },
      { kind: "written", call: 2, write: { kind: "pull" }, outcome: failed("No upstream.") },
      { kind: "quietRead", call: 3, outcome: busy },
      { kind: "retry", hidden: false },
    ],
    state: { failure: { control: "remote", message: "No upstream." }, stale: null, quiet: true, sent: 4 },
    effects: [
      { kind: "write", call: 2, write: { kind: "pull" } },
      { kind: "settle" },
      { kind: "readQuietly", call: 3 },
      { kind: "retryLater" },
      { kind: "readQuietly", call: 4 },
    ],
  },
];

const conflicted = view(both, b, aStaged);

const fileCases: Case[] = [
  {
    name: "a staging sends the selection in the view's order, and its answer keeps only the rows it still lists and gives the focus back to them",
    events: [
      ...opened(view(a, b, file("c.txt", "modified", true, true))),
      { kind: "toggle", key: "unstaged:c.txt" },
      { kind: "toggle", key: "staged:c.txt" },
      { kind: "toggle", key: "unstaged:a.txt" },
      { kind: "stage" },
      { kind: "written", call: 2, write: { kind: "stage", paths: ["a.txt", "c.txt"] }, outcome: ok(view(aStaged, b, file("c.txt", "modified", true, false))) },
    ],
    state: { selected: new Set(["staged:c.txt"]), focusBack: { paths: ["a.txt", "c.txt", "c.txt"] }, running: null },
    effects: [{ kind: "write", call: 2, write: { kind: "stage", paths: ["a.txt", "c.txt"] } }],
  },
  {
    name: "staging a conflict looks for its markers first, and one that holds them asks; Cancel stages nothing",
    events: [...opened(conflicted), { kind: "toggle", key: "unstaged:both.txt" }, { kind: "stage" }, { kind: "stage" }, { kind: "conflictsRead", files: [both], diffs: [ok(diffOf("<<<<<<< HEAD", "=======", ">>>>>>> topic"))] }, { kind: "cancelStage" }],
    state: { checking: null, asking: null, running: null },
    effects: [{ kind: "readConflicts", files: [both] }],
  },
  {
    name: "Stage all looks in every conflicted file, and asks about one whose diff could not be read",
    events: [...opened(conflicted), { kind: "stageAll" }, { kind: "conflictsRead", files: [both], diffs: [failed("unreadable")] }],
    state: { checking: null, asking: { files: null, marked: [both] }, running: null },
    effects: [{ kind: "readConflicts", files: [both] }],
  },
  {
    name: "Stage anyway stages what was asked about",
    events: [...opened(conflicted), { kind: "stageAll" }, { kind: "conflictsRead", files: [both], diffs: [ok(diffOf(">>>>>>> topic"))] }, { kind: "confirmStage" }, { kind: "confirmStage" }],
    state: { asking: null, running: { control: "files", label: "Staging all…", call: 2, focusTo: [] } },
    effects: [{ kind: "readConflicts", files: [both] }, { kind: "write", call: 2, write: { kind: "stageAll" } }],
  },
  {
    name: "a conflict resolved (an \"=======\" alone underlines a heading) stages without a question",
    events: [...opened(conflicted), { kind: "toggle", key: "unstaged:both.txt" }, { kind: "stage" }, { kind: "conflictsRead", files: [both], diffs: [ok(diffOf("both sides", "======="))] }],
    state: { asking: null, checking: null },
    effects: [{ kind: "readConflicts", files: [both] }, { kind: "write", call: 2, write: { kind: "stage", paths: ["both.txt"] } }],
  },
  {
    name: "Discard asks about the tracked files selected, and sends only once answered",
    events: [
      ...opened(view(a, file("d.txt", "deleted", false, true))),
      { kind: "toggle", key: "unstaged:a.txt" },
      { kind: "toggle", key: "unstaged:d.txt" },
      { kind: "askDiscard" },
      { kind: "cancelDiscard" },
      { kind: "askDiscard" },
      { kind: "confirmDiscard" },
      { kind: "confirmDiscard" },
    ],
    state: { confirming: null },
    effects: [{ kind: "write", call: 2, write: { kind: "discard", paths: ["a.txt", "d.txt"] } }],
  },
  {
    name: "a commit message the core would refuse is refused before sending; git's refusal keeps the message beside the commit box",
    events: [
      ...opened(view(aStaged)),
      { kind: "typeMessage", text: "bell \u0007" },
      { kind: "commit" },
      { kind: "typeMessage", text: "Add a" },
      { kind: "setStageAll", on: true },
      { kind: "commit" },
      { kind: "written", call: 2, write: { kind: "commit", message: "Add a", stageAll: true }, outcome: failed("Author identity unknown") },
    ],
    state: { message: "Add a", refusal: null, failure: { control: "commit", message: "Author identity unknown" }, focusBack: null },
    effects: [{ kind: "write", call: 2, write: { kind: "commit", message: "Add a", stageAll: true } }],
  },
  {
    name: "a commit that went through empties the message and the failure",
    events: [
      ...opened(view(aStaged)),
      { kind: "push" },
      { kind: "written", call: 2, write: { kind: "push" }, outcome: failed("Rejected.") },
      { kind: "typeMessage", text: "Add a" },
      { kind: "commit" },
      { kind: "written", call: 3, write: { kind: "commit", message: "Add a", stageAll: false }, outcome: ok(view()) },
    ],
    state: { message: "", failure: null, view: view() },
    effects: [
      { kind: "write", call: 2, write: { kind: "push" } },
      { kind: "write", call: 3, write: { kind: "commit", message: "Add a", stageAll: false } },
    ],
  },
];

describe("the changes reducer", () => {
  it("opens reading the changes, hearing the window and waiting on the core's watch", () => {
    const { state, effects } = startChanges(kWorkspace);
    expect(effects).toEqual([{ kind: "read", call: 1 }, { kind: "follow" }, { kind: "wait", generation: 0 }]);
    expect(state.running).toEqual({ control: "read", label: "Reading changes…", call: 1, focusTo: null });
  });

  describe.each([
    ["reads", readCases],
    ["following the work tree", followCases],
    ["the file actions and the commit", fileCases],
  ])("%s", (_, cases) => {
    it.each(cases)("$name", ({ events, state, effects }) => {
      const played = play(reduceChanges, startChanges(kWorkspace).state, events);
      expect(played.state).toMatchObject(state);
      expect(played.effects.filter((effect) => effect.kind !== "readDiff")).toEqual(effects);
    });
  });
});

describe("the diff shown", () => {
  const play1 = (events: ChangesEvent[]) => play(reduceChanges, startChanges(kWorkspace).state, events);
  const aDiff = (number: number, text: string, of = a): ChangesEvent => ({ kind: "diffRead", number, file: of, outcome: ok(diffOf(text)) });

  it.each([
    {
      name: "is read for the file picked, and until it comes the pane says it is reading",
      events: [...opened(), { kind: "showDiff", group: "unstaged", file: a }],
      shown: { key: "unstaged:a.txt", file: a, diff: null, failure: null, reading: true },
      reads: [{ kind: "readDiff", number: 1, file: a }],
    },
    {
      name: "drops the answer of a file picked before, and shows the one picked",
      events: [
        ...opened(),
        { kind: "showDiff", group: "unstaged", file: a },
        { kind: "showDiff", group: "unstaged", file: b },
        aDiff(1, "late a"),
        { kind: "diffRead", number: 2, file: b, outcome: ok(diffOf("from b")) },
      ],
      shown: { key: "unstaged:b.txt", file: b, diff: diffOf("from b"), reading: false },
      reads: [{ kind: "readDiff", number: 1, file: a }, { kind: "readDiff", number: 2, file: b }],
    },
    {
      name: "is read again with each view, showing the last answer of the same file meanwhile, never an older one",
      events: [
        ...opened(),
        { kind: "showDiff", group: "unstaged", file: a },
        aDiff(1, "first"),
        { kind: "refresh" },
        { kind: "read", call: 2, outcome: ok(first) },
        { kind: "showDiff", group: "unstaged", file: a },
        { kind: "refresh" },
        { kind: "read", call: 3, outcome: ok(first) },
        aDiff(3, "third"),
        aDiff(2, "second"),
      ],
      shown: { key: "unstaged:a.txt", diff: diffOf("third"), reading: false },
      reads: [{ kind: "readDiff", number: 1, file: a }, { kind: "readDiff", number: 2, file: a }, { kind: "readDiff", number: 3, file: a }],
    },
    {
      name: "of a file staged since is read again, under its staged row",
      events: [
        ...opened(),
        { kind: "showDiff", group: "unstaged", file: a },
        aDiff(1, "unstaged"),
        { kind: "written", call: 2, write: { kind: "stageAll" }, outcome: ok(view(aStaged)) },
        { kind: "showDiff", group: "staged", file: aStaged },
        { kind: "diffRead", number: 2, file: aStaged, outcome: failed("No diff.") },
      ],
      shown: { key: "staged:a.txt", file: aStaged, diff: null, failure: "No diff.", reading: false },
      reads: [{ kind: "readDiff", number: 1, file: a }, { kind: "readDiff", number: 2, file: aStaged }],
    },
    {
      name: "goes with a file the view no longer lists",
      events: [...opened(), { kind: "showDiff", group: "unstaged", file: a }, aDiff(1, "a"), { kind: "written", call: 2, write: { kind: "stageAll" }, outcome: ok(view(b)) }],
      shown: { key: null, file: null, diff: null, reading: false },
      reads: [{ kind: "readDiff", number: 1, file: a }],
    },
  ] as { name: string; events: ChangesEvent[]; shown: object; reads: ChangesEffect[] }[])("$name", ({ events, shown, reads }) => {
    const played = play1(events);
    expect(shownDiff(played.state)).toMatchObject(shown);
    expect(played.effects.filter((effect) => effect.kind === "readDiff")).toEqual(reads);
  });
});
