// The workspace rail's state and how each event moves it: the open actions
// menu, the row being renamed, the row being dragged, the SSH form and a
// row's lanes, and the sentence of the last command that failed. The list
// itself is the window's: a command's answer hands it on as an effect
// (replaced, a workspace shown and opened, one updated or dropped).

import type { Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { type WorkspaceSummary, groupOf } from "./workspace_list";

export const kCopyFailed = "The path could not be put on the clipboard.";

export interface RailState {
  status: string | null;
  menuFor: string | null;
  renaming: string | null;
  dragged: string | null;
  addingSsh: boolean;
  lanesFor: string | null;
}

// A command the rail asks of the core.
export type RailCall =
  | { kind: "add" }
  | { kind: "move"; id: string; toIndex: number }
  | { kind: "rename"; id: string; name: string }
  | { kind: "pin"; id: string; pinned: boolean }
  | { kind: "reconnect"; id: string }
  | { kind: "reveal"; id: string }
  | { kind: "path"; id: string }
  | { kind: "hide"; id: string };

// A command's answer, by what it answers with.
export type RailAnswer =
  | { kind: "added"; outcome: Outcome<WorkspaceSummary | null> }
  | { kind: "listed"; outcome: Outcome<WorkspaceSummary[]> }
  | { kind: "reconnected"; outcome: Outcome<WorkspaceSummary> }
  | { kind: "revealed"; outcome: Outcome<null> }
  | { kind: "path"; outcome: Outcome<string> }
  | { kind: "hidden"; id: string; outcome: Outcome<boolean> };

export type RailEvent =
  // The row's menu opened, or closed when it was open (or `id` is null).
  | { kind: "menu"; id: string | null }
  | { kind: "renaming"; id: string }
  // The rename field's end: the name typed, or null when cancelled.
  | { kind: "renamed"; workspace: WorkspaceSummary; name: string | null }
  | { kind: "act"; call: RailCall }
  | { kind: "dragStart"; id: string }
  | { kind: "drop"; target: WorkspaceSummary; workspaces: WorkspaceSummary[] }
  // Alt+Up (-1) or Alt+Down (+1) on a row.
  | { kind: "moveBy"; workspace: WorkspaceSummary; by: -1 | 1; workspaces: WorkspaceSummary[] }
  | { kind: "ssh"; open: boolean }
  | { kind: "sshAdded"; workspace: WorkspaceSummary }
  | { kind: "lanes"; id: string | null }
  | { kind: "answered"; answer: RailAnswer }
  | { kind: "copyFailed" };

export type RailEffect =
  | { kind: "call"; call: RailCall }
  // What the window's list becomes.
  | { kind: "replace"; workspaces: WorkspaceSummary[] }
  | { kind: "show"; workspace: WorkspaceSummary }
  | { kind: "update"; workspace: WorkspaceSummary }
  | { kind: "remove"; id: string }
  | { kind: "copy"; path: string };

export function startRail(): Step<RailState, RailEffect> {
  return step({ status: null, menuFor: null, renaming: null, dragged: null, addingSsh: false, lanesFor: null });
}

// Asks for `call`; an open menu closes.
const calling = (state: RailState, call: RailCall): Step<RailState, RailEffect> => step({ ...state, menuFor: null }, { kind: "call", call });

// Moves `workspace` to `toIndex` of its group, when that is a place in it.
function moveTo(state: RailState, workspace: WorkspaceSummary, toIndex: number, workspaces: WorkspaceSummary[]): Step<RailState, RailEffect> {
  if (toIndex < 0 || toIndex >= groupOf(workspaces, workspace.pinned).length) return step(state);
  return calling(state, { kind: "move", id: workspace.id, toIndex });
}

// A drop moves the dragged row to the target's place, within one group.
function drop(state: RailState, target: WorkspaceSummary, workspaces: WorkspaceSummary[]): Step<RailState, RailEffect> {
  const next = { ...state, dragged: null };
  const moving = workspaces.find((workspace) => workspace.id === state.dragged);
  if (moving === undefined || moving.id === target.id || moving.pinned !== target.pinned) return step(next);
  return moveTo(next, moving, groupOf(workspaces, target.pinned).findIndex((workspace) => workspace.id === target.id), workspaces);
}

function moveBy(state: RailState, workspace: WorkspaceSummary, by: -1 | 1, workspaces: WorkspaceSummary[]): Step<RailState, RailEffect> {
  const at = groupOf(workspaces, workspace.pinned).findIndex((w) => w.id === workspace.id);
  return moveTo(state, workspace, at + by, workspaces);
}

// What an answer that succeeded hands on to the window's list.
function handedOn(answer: RailAnswer): RailEffect[] {
  if (!answer.outcome.ok) return [];
  switch (answer.kind) {
    case "added":
      return answer.outcome.value === null ? [] : [{ kind: "show", workspace: answer.outcome.value }];
    case "listed":
      return [{ kind: "replace", workspaces: answer.outcome.value }];
    case "reconnected":
      return [{ kind: "update", workspace: answer.outcome.value }];
    case "revealed":
      return [];
    case "path":
      return [{ kind: "copy", path: answer.outcome.value }];
    case "hidden":
      return answer.outcome.value ? [{ kind: "remove", id: answer.id }] : [];
  }
}

function answered(state: RailState, answer: RailAnswer): Step<RailState, RailEffect> {
  const status = answer.outcome.ok ? null : answer.outcome.failure.message;
  return step({ ...state, status }, ...handedOn(answer));
}

export function reduceRail(state: RailState, event: RailEvent): Step<RailState, RailEffect> {
  switch (event.kind) {
    case "menu":
      return step({ ...state, menuFor: event.id === state.menuFor ? null : event.id });
    case "renaming":
      return step({ ...state, menuFor: null, renaming: event.id });
    case "renamed": {
      const { workspace, name } = event;
      const next = { ...state, renaming: null };
      if (name === null || name === workspace.displayName) return step(next);
      return calling(next, { kind: "rename", id: workspace.id, name });
    }
    case "act":
      return calling(state, event.call);
    case "dragStart":
      return step({ ...state, dragged: event.id });
    case "drop":
      return drop(state, event.target, event.workspaces);
    case "moveBy":
      return moveBy(state, event.workspace, event.by, event.workspaces);
    case "ssh":
      return step({ ...state, addingSsh: event.open });
    case "sshAdded":
      return step({ ...state, addingSsh: false }, { kind: "show", workspace: event.workspace });
    case "lanes":
      return step({ ...state, menuFor: null, lanesFor: event.id });
    case "answered":
      return answered(state, event.answer);
    case "copyFailed":
      return step({ ...state, status: kCopyFailed });
  }
}
