import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { EarlyAgent } from "./agent_open";
import type { ArrangedAgent } from "./agent_types";
import { type AgentsScreenEffect, type AgentsScreenEvent, type AgentsScreenState, earlyFor, reduceAgentsScreen, startAgentsScreen } from "./agents_screen_reducer";

const agent = (id: string) => ({ id, engine: "claude-code" }) as unknown as ArrangedAgent;
const readOf = (id: string) => ({ id }) as unknown as EarlyAgent;
const refused: Failure = { kind: "error", code: "storage", message: "The rail could not be read." } as Failure;
const starterFailed: Failure = { kind: "error", code: "storage", message: "The starter skills were not added." } as Failure;
const failed: Outcome<never> = { ok: false, failure: refused };

interface Case {
  name: string;
  start?: [string | null, boolean];
  events: AgentsScreenEvent[];
  state: Partial<AgentsScreenState>;
  effects: AgentsScreenEffect[];
  early?: [string, EarlyAgent | null];
}

const cases: Case[] = [
  {
    name: "a chosen Agent is read ahead and shows, with what was read, once the reads are in",
    events: [{ kind: "choose", id: "a", agent: agent("a") }, { kind: "prepared", id: "a", read: readOf("a") }],
    state: { openId: "a", choosing: null, creating: false },
    effects: [{ kind: "prepare", id: "a", engine: "claude-code" }, { kind: "remember", id: "a" }],
    early: ["a", readOf("a")],
  },
  {
    name: "a choice overtaken by another Agent, the home or a new Agent is dropped when its reads come in",
    start: ["h", false],
    events: [
      { kind: "choose", id: "a", agent: agent("a") },
      { kind: "choose", id: "b", agent: agent("b") },
      { kind: "prepared", id: "a", read: readOf("a") },
      { kind: "newAgent" },
      { kind: "prepared", id: "b", read: readOf("b") },
    ],
    state: { openId: "h", choosing: null, creating: true },
    effects: [
      { kind: "prepare", id: "a", engine: "claude-code" },
      { kind: "prepare", id: "b", engine: "claude-code" },
    ],
    early: ["a", null],
  },
  {
    name: "the Agent open already, or one the rail does not list, opens at once without reading ahead",
    start: ["a", true],
    events: [{ kind: "choose", id: "a", agent: agent("a") }, { kind: "choose", id: "gone", agent: undefined }],
    state: { openId: "gone", creating: false },
    effects: [{ kind: "remember", id: "a" }, { kind: "remember", id: "gone" }],
  },
  {
    name: "a new Agent opens with its starter content's failure shown, and the rail is read again",
    events: [{ kind: "newAgent" }, { kind: "created", id: "n", notice: starterFailed }],
    state: { openId: "n", creating: false, notice: starterFailed },
    effects: [{ kind: "remember", id: "n" }, { kind: "readRail" }],
  },
  {
    name: "opening another Agent clears the notice; a deleted Agent goes to the home and the rail is read again",
    events: [{ kind: "created", id: "n", notice: starterFailed }, { kind: "deleted" }],
    state: { openId: null, notice: null },
    effects: [{ kind: "remember", id: "n" }, { kind: "readRail" }, { kind: "remember", id: null }, { kind: "readRail" }],
  },
  {
    name: "a rail read or change that failed says why; moves and pins go to the core",
    events: [
      { kind: "move", id: "a", toIndex: 2 },
      { kind: "railRead", outcome: failed },
      { kind: "pin", id: "a", pinned: true },
    ],
    state: { railFailure: refused },
    effects: [
      { kind: "move", id: "a", toIndex: 2 },
      { kind: "pin", id: "a", pinned: true },
    ],
  },
  {
    name: "a rail read that succeeds clears the last failure",
    events: [{ kind: "railRead", outcome: failed }, { kind: "railRead", outcome: { ok: true, value: null } }],
    state: { railFailure: null },
    effects: [],
  },
  {
    name: "cancelling the new Agent's forms goes back to what was open",
    start: ["a", false],
    events: [{ kind: "newAgent" }, { kind: "cancelNew" }],
    state: { openId: "a", creating: false },
    effects: [],
  },
];

describe("the Agents screen's reducer", () => {
  it.each(cases)("$name", ({ start = [null, false], events, state, effects, early }) => {
    const played = play(reduceAgentsScreen, startAgentsScreen(...start).state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
    if (early !== undefined) expect(earlyFor(played.state, early[0])).toEqual(early[1]);
  });
});
