import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { WorkspaceSummary } from "./workspace_list";
import { type RailEffect, type RailEvent, type RailState, kCopyFailed, reduceRail, startRail } from "./workspace_rail_reducer";

const ws = (id: string, pinned = false) => ({ id, displayName: id.toUpperCase(), pinned, available: true }) as unknown as WorkspaceSummary;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code: "storage", message } as Failure });

// Two pinned rows, then three others.
const list = [ws("p1", true), ws("p2", true), ws("a"), ws("b"), ws("c")];

interface Case {
  name: string;
  events: RailEvent[];
  state: Partial<RailState>;
  effects: RailEffect[];
}

const cases: Case[] = [
  {
    name: "a row's menu opens, a second press closes it, and another row's press moves it there",
    events: [{ kind: "menu", id: "a" }, { kind: "menu", id: "a" }, { kind: "menu", id: "b" }],
    state: { menuFor: "b" },
    effects: [],
  },
  {
    name: "an action closes the menu and asks the core; a failure says why and a success clears it",
    events: [
      { kind: "menu", id: "a" },
      { kind: "act", call: { kind: "pin", id: "a", pinned: true } },
      { kind: "answered", answer: { kind: "listed", outcome: failed("The list could not be saved.") } },
    ],
    state: { menuFor: null, status: "The list could not be saved." },
    effects: [{ kind: "call", call: { kind: "pin", id: "a", pinned: true } }],
  },
  {
    name: "a list answered replaces the window's, clearing the last failure",
    events: [
      { kind: "answered", answer: { kind: "revealed", outcome: failed("No file manager.") } },
      { kind: "answered", answer: { kind: "listed", outcome: ok(list) } },
    ],
    state: { status: null },
    effects: [{ kind: "replace", workspaces: list }],
  },
  {
    name: "a rename asks only for a new name; a cancel or the same name asks nothing",
    events: [
      { kind: "renaming", id: "a" },
      { kind: "renamed", workspace: ws("a"), name: null },
      { kind: "renaming", id: "a" },
      { kind: "renamed", workspace: ws("a"), name: "A" },
      { kind: "renaming", id: "a" },
      { kind: "renamed", workspace: ws("a"), name: "Alpha" },
    ],
    state: { renaming: null },
    effects: [{ kind: "call", call: { kind: "rename", id: "a", name: "Alpha" } }],
  },
  {
    name: "a drop moves within the group to the target's place; across groups or onto itself it asks nothing",
    events: [
      { kind: "dragStart", id: "c" },
      { kind: "drop", target: ws("a"), workspaces: list },
      { kind: "dragStart", id: "a" },
      { kind: "drop", target: ws("p1", true), workspaces: list },
      { kind: "dragStart", id: "b" },
      { kind: "drop", target: ws("b"), workspaces: list },
    ],
    state: { dragged: null },
    effects: [{ kind: "call", call: { kind: "move", id: "c", toIndex: 0 } }],
  },
  {
    name: "Alt+Up and Alt+Down move a row within its group and stop at its ends",
    events: [
      { kind: "moveBy", workspace: ws("a"), by: -1, workspaces: list },
      { kind: "moveBy", workspace: ws("c"), by: 1, workspaces: list },
      { kind: "moveBy", workspace: ws("b"), by: 1, workspaces: list },
      { kind: "moveBy", workspace: ws("p2", true), by: -1, workspaces: list },
    ],
    state: {},
    effects: [
      { kind: "call", call: { kind: "move", id: "b", toIndex: 2 } },
      { kind: "call", call: { kind: "move", id: "p2", toIndex: 0 } },
    ],
  },
  {
    name: "an added workspace shows and opens; a cancelled pick shows nothing",
    events: [
      { kind: "act", call: { kind: "add" } },
      { kind: "answered", answer: { kind: "added", outcome: ok(null) } },
      { kind: "answered", answer: { kind: "added", outcome: ok(ws("d")) } },
    ],
    state: { status: null },
    effects: [{ kind: "call", call: { kind: "add" } }, { kind: "show", workspace: ws("d") }],
  },
  {
    name: "the SSH form closes once its workspace is added, which shows and opens",
    events: [{ kind: "ssh", open: true }, { kind: "sshAdded", workspace: ws("s") }],
    state: { addingSsh: false },
    effects: [{ kind: "show", workspace: ws("s") }],
  },
  {
    name: "a hide confirmed drops the row, a hide cancelled keeps it",
    events: [
      { kind: "answered", answer: { kind: "hidden", id: "a", outcome: ok(false) } },
      { kind: "answered", answer: { kind: "hidden", id: "b", outcome: ok(true) } },
    ],
    state: {},
    effects: [{ kind: "remove", id: "b" }],
  },
  {
    name: "a reconnected workspace replaces its row; a path answered goes to the clipboard, whose refusal says so",
    events: [
      { kind: "answered", answer: { kind: "reconnected", outcome: ok(ws("s")) } },
      { kind: "answered", answer: { kind: "path", outcome: ok("/home/u/a") } },
      { kind: "copyFailed" },
    ],
    state: { status: kCopyFailed },
    effects: [{ kind: "update", workspace: ws("s") }, { kind: "copy", path: "/home/u/a" }],
  },
  {
    name: "a row's lanes open from its menu, which closes",
    events: [{ kind: "menu", id: "a" }, { kind: "lanes", id: "a" }],
    state: { menuFor: null, lanesFor: "a" },
    effects: [],
  },
];

describe("the workspace rail's reducer", () => {
  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceRail, startRail().state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
