import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { LaunchedSlot } from "./launch";
import { type WorkspaceLayout, activeTab, addTab, emptyLayout, kMaxTabs, leavesOf, moveDivider, splitLeaf, terminalLeaf } from "./pane_tree";
import type { ResumableSession } from "./ResumeSessions";
import type { OpenedLink } from "../shell/file_links";
import { type ViewEffect, type ViewEvent, type ViewState, filesLeaf, kReadOnlyNotice, reduceView, startView } from "./workspace_view_reducer";

const kWorkspace = "0190c4f2-5a3b-7c1d-8e9f-000000000001";

function made(change: ReturnType<typeof addTab>): WorkspaceLayout {
  if (!change.ok) throw new Error(change.refusal);
  return change.layout;
}

// One tab of two terminals side by side, the second focused.
const twoPanes = (() => {
  const one = made(addTab(emptyLayout(kWorkspace), terminalLeaf("s1")));
  return made(splitLeaf(one, activeTab(one)!.focusedLeafId, "horizontal", terminalLeaf("s2")));
})();
// A Files tab behind a terminal's tab.
const filesBehind = made(addTab(made(addTab(emptyLayout(kWorkspace), filesLeaf(), "Files")), terminalLeaf("s1")));
const filesLeafId = leavesOf(filesBehind.tabs[0]!.root)[0]!.id;
const link = (line?: number): OpenedLink => ({
  schemaVersion: 1,
  workspaceId: kWorkspace,
  resourceId: "0190c4f2-5a3b-7c1d-8e9f-0000000000f1",
  entryId: "0190c4f2-5a3b-7c1d-8e9f-0000000000f2",
  relativePath: "src/app.cpp",
  displayName: "app.cpp",
  ...(line === undefined ? {} : { line }),
});
const full = Array.from({ length: kMaxTabs }).reduce<WorkspaceLayout>((layout) => made(addTab(layout)), emptyLayout(kWorkspace));

const loaded = (layout: WorkspaceLayout, readOnly = false, notices: string[] = []): ViewEvent => ({ kind: "loaded", layout, readOnly, notices });
const sessions = (state: ViewState) => leavesOf(activeTab(state.layout!)!.root).map((leaf) => (leaf.occupant.kind === "terminal" ? leaf.occupant.sessionId : leaf.occupant.kind));
const kinds = (effects: ViewEffect[]) => effects.map((effect) => effect.kind);
const failed = (message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code: "launch_failed", message } as Failure });

interface Case {
  name: string;
  events: ViewEvent[];
  check(state: ViewState, effects: ViewEffect[]): void;
}

const cases: Case[] = [
  {
    name: "the layout is read first; a read-only one says its changes are not saved, and changes then save nothing",
    events: [loaded(twoPanes, true, ["Recovered."]), { kind: "act", action: "newTab" }],
    check(state, effects) {
      expect(state.notices).toEqual(["Recovered.", kReadOnlyNotice]);
      expect(state.layout!.tabs).toHaveLength(2);
      expect(kinds(effects)).toEqual(["load"]);
    },
  },
  {
    name: "a divider drag applies each step at once and saves once, when it ends",
    events: [
      loaded(twoPanes),
      ...[0.05, 0.05, 0.05].map((delta): ViewEvent => ({ kind: "change", save: false, change: (l) => moveDivider(l, (activeTab(l)!.root as { id: string }).id, 0, delta) })),
      { kind: "save" },
    ],
    check(state, effects) {
      const saves = effects.filter((effect) => effect.kind === "save");
      expect(saves).toEqual([{ kind: "save", layout: state.layout }]);
      expect((activeTab(state.layout!)!.root as { ratios: number[] }).ratios[0]).toBeCloseTo(0.65);
    },
  },
  {
    name: "closing the focused pane terminates its terminal first, then saves the tab without it",
    events: [loaded(twoPanes), { kind: "act", action: "closePane" }],
    check(state, effects) {
      expect(sessions(state)).toEqual(["s1"]);
      expect(effects[1]).toMatchObject({ kind: "terminate", leaves: [{ occupant: { sessionId: "s2" } }] });
      expect(kinds(effects)).toEqual(["load", "terminate", "save"]);
    },
  },
  {
    name: "closing a tab terminates every pane in it",
    events: [loaded(twoPanes), { kind: "closeTab", tabId: twoPanes.activeTabId! }],
    check(state, effects) {
      expect(state.layout!.tabs).toHaveLength(0);
      expect(effects[1]).toMatchObject({ kind: "terminate", leaves: [{ occupant: { sessionId: "s1" } }, { occupant: { sessionId: "s2" } }] });
    },
  },
  {
    name: "the next pane wraps around to the first; with no tab a split opens one",
    events: [loaded(emptyLayout(kWorkspace)), { kind: "act", action: "splitRight" }, { kind: "act", action: "splitRight" }, { kind: "act", action: "nextPane" }],
    check(state) {
      const tab = activeTab(state.layout!)!;
      expect(tab.focusedLeafId).toBe(leavesOf(tab.root)[0]!.id);
      expect(leavesOf(tab.root)).toHaveLength(2);
    },
  },
  {
    name: "a refused change shows why and saves nothing",
    events: [loaded(full), { kind: "act", action: "newTab" }],
    check(state, effects) {
      expect(state.notices).toEqual([`A workspace holds at most ${kMaxTabs} tabs.`]);
      expect(state.layout).toBe(full);
      expect(kinds(effects)).toEqual(["load"]);
    },
  },
  {
    name: "a file link opens a Files pane once and focuses it after",
    events: [loaded(twoPanes), { kind: "showFiles" }, { kind: "act", action: "nextPane" }, { kind: "showFiles" }],
    check(state) {
      expect(state.layout!.tabs).toHaveLength(2);
      expect(sessions(state)).toEqual(["files"]);
    },
  },
  {
    name: "a file link followed before the layout was read brings its Files tab forward once it is, and goes to that pane with its line",
    events: [{ kind: "fileLink", link: link(12) }, loaded(filesBehind)],
    check(state, effects) {
      expect(state.layout!.activeTabId).toBe(filesBehind.tabs[0]!.id);
      expect(state.fileLink).toEqual({ leafId: filesLeafId, link: link(12) });
      expect(kinds(effects)).toEqual(["load", "save"]);
    },
  },
  {
    name: "a file link brings the Files tab there is forward; each link followed is handed over anew",
    events: [loaded(filesBehind), { kind: "fileLink", link: link() }, { kind: "act", action: "newTab" }, { kind: "fileLink", link: link(3) }],
    check(state) {
      expect(state.layout!.tabs).toHaveLength(3);
      expect(state.layout!.activeTabId).toBe(filesBehind.tabs[0]!.id);
      expect(state.fileLink).toEqual({ leafId: filesLeafId, link: link(3) });
    },
  },
  {
    name: "a file link where no tab can open says why and opens nothing",
    events: [loaded(full), { kind: "fileLink", link: link() }],
    check(state) {
      expect(state.layout).toBe(full);
      expect(state.notices).toHaveLength(1);
      expect(state.fileLink).toBeNull();
    },
  },
  {
    name: "a resumed session opens in its own tab, and is focused where it is already open",
    events: [
      loaded(twoPanes),
      { kind: "resume", session: { paneId: "p1", engine: "claude-code" } as unknown as ResumableSession },
      { kind: "act", action: "newTab" },
      { kind: "resume", session: { paneId: "p1", engine: "claude-code" } as unknown as ResumableSession },
    ],
    check(state) {
      expect(state.layout!.tabs).toHaveLength(3);
      const leaf = leavesOf(activeTab(state.layout!)!.root)[0]!;
      expect(leaf.occupant).toMatchObject({ kind: "terminal", runtime: { paneId: "p1" } });
    },
  },
  {
    name: "a launch keeps the panel busy; a refusal reopens it with the sentence, a success opens its grid named by the task's first line",
    events: [
      loaded(emptyLayout(kWorkspace)),
      { kind: "launchPanel", open: true },
      { kind: "launch", seats: [], task: "Fix the build\nthen the tests" },
      { kind: "launched", task: "Fix the build", outcome: failed("No program.") },
      { kind: "launch", seats: [], task: "Fix the build\nthen the tests" },
      { kind: "launched", task: "Fix the build\nthen the tests", outcome: { ok: true, value: [{ paneId: "p1", sessionId: "t1", engine: "codex", displayName: "Codex" } as unknown as LaunchedSlot] } },
    ],
    check(state, effects) {
      expect(state.launching).toBe("closed");
      expect(state.notices).toEqual(["No program."]);
      expect(activeTab(state.layout!)!.title).toBe("Fix the build");
      expect(kinds(effects)).toEqual(["load", "launch", "launch", "save"]);
    },
  },
  {
    name: "a restarted pane lets its facts go and starts a new session in place",
    events: [loaded(twoPanes), { kind: "restart", leaf: leavesOf(activeTab(twoPanes)!.root)[0]! }],
    check(state, effects) {
      const [first, second] = sessions(state);
      expect(first).not.toBe("s1");
      expect(second).toBe("s2");
      expect(kinds(effects)).toEqual(["load", "forget", "save"]);
    },
  },
];

describe("a workspace view's reducer", () => {
  it.each(cases)("$name", ({ events, check }) => {
    const first = startView();
    const played = play(reduceView, first.state, events);
    check(played.state, [...first.effects, ...played.effects]);
  });
});
