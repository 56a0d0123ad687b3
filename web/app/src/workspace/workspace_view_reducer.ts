// A workspace view's state and how each event moves it: the pane layout as
// the last change left it (changes apply to it at once, so quick ones, a
// divider drag, never apply to a stale layout), whether it may be saved,
// the notices over the panes, the launch panel, the changes pane and the
// file link the Files pane brought forward is to open. Every
// change that keeps is saved, unless told not to: a divider drag saves once,
// when it ends. Panes closed are terminated.

import type { Outcome } from "../bridge/failure";
import type { OpenedLink } from "../shell/file_links";
import { type Step, step } from "../shared/screen_machine";
import type { PaneAction } from "../shared/pane_shortcuts";
import { newId } from "./ids";
import { type LaunchedSlot, type Seat, programLabel, slotLeaf } from "./launch";
import type { ResumableSession } from "./ResumeSessions";
import {
  type Change,
  type PaneLeaf,
  type WorkspaceLayout,
  activeTab,
  addTab,
  browserLeaf,
  closeLeaf,
  closeTab,
  focusLeaf,
  gridTab,
  leavesOf,
  refusalMessages,
  replaceSession,
  splitLeaf,
} from "./pane_tree";

export const kReadOnlyNotice = "Changes to these panes are not saved.";

export type Launching = "closed" | "open" | "busy";

export interface ViewState {
  layout: WorkspaceLayout | null;
  readOnly: boolean;
  notices: string[];
  saveFailure: string | null;
  launching: Launching;
  // The changes pane is the page's own: the saved layout has no place for it.
  changesOpen: boolean;
  // The last file link followed to this workspace and the Files pane that
  // opens it; a link followed before the layout was read waits for it.
  fileLink: { leafId: string | null; link: OpenedLink } | null;
}

export type ViewEvent =
  | { kind: "loaded"; layout: WorkspaceLayout; readOnly: boolean; notices: string[] }
  | { kind: "change"; change: (layout: WorkspaceLayout) => Change; save: boolean }
  | { kind: "save" }
  | { kind: "act"; action: PaneAction | "openBrowser" }
  // The first Files pane there is comes forward, else a new one opens.
  | { kind: "showFiles" }
  // A file link of the workspace opens in the Files pane brought forward so.
  | { kind: "fileLink"; link: OpenedLink }
  | { kind: "closeTab"; tabId: string }
  // The leaf holding agent pane `paneId`, if any, comes forward.
  | { kind: "focusPane"; paneId: string }
  | { kind: "resume"; session: ResumableSession }
  // The leaf's terminal starts again in a new session.
  | { kind: "restart"; leaf: PaneLeaf }
  | { kind: "launchPanel"; open: boolean }
  | { kind: "launch"; seats: Seat[]; task: string }
  // `missing`: what to say of the seats' programs that are not installed,
  // beside a refusal.
  | { kind: "launched"; task: string; outcome: Outcome<LaunchedSlot[]>; missing?: string[] }
  | { kind: "notice"; text: string }
  | { kind: "dismiss" }
  | { kind: "saved"; failure: string | null }
  | { kind: "changesPane"; open: boolean };

export type ViewEffect =
  | { kind: "load" }
  | { kind: "save"; layout: WorkspaceLayout }
  | { kind: "terminate"; leaves: PaneLeaf[] }
  | { kind: "forget"; leaf: PaneLeaf }
  | { kind: "launch"; seats: Seat[]; task: string };

type Next = Step<ViewState, ViewEffect>;

export function startView(): Next {
  return step({ layout: null, readOnly: false, notices: [], saveFailure: null, launching: "closed", changesOpen: false, fileLink: null }, { kind: "load" });
}

export function filesLeaf(): PaneLeaf {
  return { type: "leaf", id: newId(), occupant: { kind: "files", resourceId: newId() } };
}

// The first Files pane of a layout.
function filesLeafOf(layout: WorkspaceLayout): string | null {
  for (const tab of layout.tabs) {
    const leaf = leavesOf(tab.root).find((l) => l.occupant.kind === "files");
    if (leaf !== undefined) return leaf.id;
  }
  return null;
}

// The leaf that holds the agent pane `paneId`, in any tab.
function leafOfPane(layout: WorkspaceLayout, paneId: string): string | null {
  for (const tab of layout.tabs) {
    const leaf = leavesOf(tab.root).find((l) => l.occupant.kind === "terminal" && l.occupant.runtime?.paneId === paneId);
    if (leaf !== undefined) return leaf.id;
  }
  return null;
}

const saving = (state: ViewState): ViewEffect[] => (state.layout === null || state.readOnly ? [] : [{ kind: "save", layout: state.layout }]);

// Applies `change`, saving what it leaves (unless `save` is false); a
// refusal is shown instead. `before` are effects that go first.
function applied(state: ViewState, change: (layout: WorkspaceLayout) => Change, save = true, before: ViewEffect[] = []): Next {
  if (state.layout === null) return step(state, ...before);
  const result = change(state.layout);
  if (!result.ok) return step({ ...state, notices: [refusalMessages[result.refusal]] }, ...before);
  if (result.layout === state.layout) return step(state, ...before);
  const next = { ...state, layout: result.layout };
  return step(next, ...before, ...(save ? saving(next) : []));
}

function acted(state: ViewState, action: PaneAction | "openBrowser"): Next {
  if (state.layout === null) return step(state);
  const tab = activeTab(state.layout);
  if (action === "newTab" || tab === null) {
    if (action === "newTab" || action === "splitRight" || action === "splitDown") return applied(state, (l) => addTab(l));
    if (action === "openBrowser") return applied(state, (l) => addTab(l, browserLeaf()));
    return step(state);
  }
  const focused = tab.focusedLeafId;
  switch (action) {
    case "openBrowser":
      return applied(state, (l) => splitLeaf(l, focused, "horizontal", browserLeaf()));
    case "splitRight":
      return applied(state, (l) => splitLeaf(l, focused, "horizontal"));
    case "splitDown":
      return applied(state, (l) => splitLeaf(l, focused, "vertical"));
    case "closePane":
      return applied(state, (l) => closeLeaf(l, focused), true, [{ kind: "terminate", leaves: leavesOf(tab.root).filter((leaf) => leaf.id === focused) }]);
    default: {
      const leaves = leavesOf(tab.root);
      const at = leaves.findIndex((leaf) => leaf.id === focused);
      const next = leaves[(at + (action === "nextPane" ? 1 : -1) + leaves.length) % leaves.length]!;
      return applied(state, (l) => focusLeaf(l, next.id));
    }
  }
}

// Brings the first Files pane forward, or opens one in a tab of its own;
// `link` goes to that pane.
function showFiles(state: ViewState, link: OpenedLink | null = null): Next {
  if (state.layout === null) return step(link === null ? state : { ...state, fileLink: { leafId: null, link } });
  const found = filesLeafOf(state.layout);
  const added = filesLeaf();
  const leafId = found ?? added.id;
  const next = applied(state, (l) => (found === null ? addTab(l, added, "Files") : focusLeaf(l, found)));
  // A layout that refused a new tab says so instead.
  if (link === null || next.state.layout === null || activeTab(next.state.layout)?.focusedLeafId !== leafId) return next;
  return { ...next, state: { ...next.state, fileLink: { leafId, link } } };
}

// A resumed session opens in a tab of its own, or is focused where it is
// open already.
function resumed(state: ViewState, session: ResumableSession): Next {
  if (state.layout === null) return step(state);
  const open = leafOfPane(state.layout, session.paneId);
  if (open !== null) return applied(state, (l) => focusLeaf(l, open));
  const runtime = { kind: "workspaceLaunch" as const, paneId: session.paneId, engine: session.engine, displayName: programLabel(session.engine) };
  const leaf: PaneLeaf = { type: "leaf", id: newId(), occupant: { kind: "terminal", sessionId: newId(), runtime } };
  return applied(state, (l) => addTab(l, leaf));
}

function launched(state: ViewState, task: string, outcome: Outcome<LaunchedSlot[]>, missing: string[]): Next {
  if (!outcome.ok) return step({ ...state, launching: "open", notices: [outcome.failure.message, ...missing] });
  const slots = outcome.value;
  return applied({ ...state, launching: "closed" }, (l) => gridTab(l, slots.map(slotLeaf), task.split("\n")[0]!.slice(0, 100)));
}

function closedTab(state: ViewState, tabId: string): Next {
  const tab = state.layout?.tabs.find((t) => t.id === tabId);
  const before: ViewEffect[] = tab === undefined ? [] : [{ kind: "terminate", leaves: leavesOf(tab.root) }];
  return applied(state, (l) => closeTab(l, tabId), true, before);
}

export function reduceView(state: ViewState, event: ViewEvent): Next {
  switch (event.kind) {
    case "loaded": {
      const next = { ...state, layout: event.layout, readOnly: event.readOnly, notices: event.readOnly ? [...event.notices, kReadOnlyNotice] : event.notices };
      return state.fileLink === null ? step(next) : showFiles({ ...next, fileLink: null }, state.fileLink.link);
    }
    case "change":
      return applied(state, event.change, event.save);
    case "save":
      return step(state, ...saving(state));
    case "act":
      return acted(state, event.action);
    case "showFiles":
      return showFiles(state);
    case "fileLink":
      return showFiles(state, event.link);
    case "closeTab":
      return closedTab(state, event.tabId);
    case "focusPane": {
      const leaf = state.layout === null ? null : leafOfPane(state.layout, event.paneId);
      return leaf === null ? step(state) : applied(state, (l) => focusLeaf(l, leaf));
    }
    case "resume":
      return resumed(state, event.session);
    case "restart":
      return applied(state, (l) => replaceSession(l, event.leaf.id, newId()), true, [{ kind: "forget", leaf: event.leaf }]);
    case "launchPanel":
      return step({ ...state, launching: event.open ? "open" : "closed" });
    case "launch":
      return step({ ...state, launching: "busy" }, { kind: "launch", seats: event.seats, task: event.task });
    case "launched":
      return launched(state, event.task, event.outcome, event.missing ?? []);
    case "notice":
      return step({ ...state, notices: [event.text] });
    case "dismiss":
      return step({ ...state, notices: [] });
    case "saved":
      return step({ ...state, saveFailure: event.failure });
    case "changesPane":
      return step({ ...state, changesOpen: event.open });
  }
}
