import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { Lane, LanesView } from "./lanes_api";
import { type LanesEffect, type LanesEvent, type LanesState, reduceLanes, startLanes } from "./lanes_reducer";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code: "sentence", message } as Failure });

const lane = { id: "5b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", slug: "fix-1", branch: "zenth/fix-1", status: "ready", workspaceId: "w2" } as Lane;
const lanes = (...listed: Lane[]) => ({ schemaVersion: 1, lanes: listed, externalCount: 0 }) as LanesView;
const listed: LanesEvent = { kind: "answered", at: "list", call: { kind: "list" }, outcome: ok(lanes()) };

interface Case {
  name: string;
  events: LanesEvent[];
  state: Partial<LanesState>;
  effects: LanesEffect[];
}

const cases: Case[] = [
  {
    name: "a slug against the rule is never sent; one that fits is, once, and its lane listed empties the field and tells the rail",
    events: [
      listed,
      { kind: "type", slug: "Fix-" },
      { kind: "create" },
      { kind: "type", slug: "fix-1" },
      { kind: "create" },
      { kind: "create" },
      { kind: "answered", at: "create", call: { kind: "create", slug: "fix-1" }, outcome: ok(lanes(lane)) },
    ],
    state: { slug: "", busy: null, view: lanes(lane), failure: null },
    effects: [{ kind: "call", at: "create", call: { kind: "create", slug: "fix-1" } }, { kind: "workspacesChanged" }],
  },
  {
    name: "a removal waits for the answer to its question, and a refusal stands as it is beside its lane, the list kept",
    events: [
      { kind: "answered", at: "list", call: { kind: "list" }, outcome: ok(lanes(lane)) },
      { kind: "askRemove", lane },
      { kind: "cancelRemove" },
      { kind: "askRemove", lane },
      { kind: "remove" },
      { kind: "answered", at: `remove:${lane.id}`, call: { kind: "remove", laneId: lane.id }, outcome: failed("This worktree has a retained terminal session.") },
    ],
    state: { removing: null, busy: null, view: lanes(lane), failure: { at: `remove:${lane.id}`, message: "This worktree has a retained terminal session." } },
    effects: [{ kind: "call", at: `remove:${lane.id}`, call: { kind: "remove", laneId: lane.id } }],
  },
  {
    name: "one lane command at a time: a recovery while the list is read is not sent",
    events: [{ kind: "recover", lane }, listed, { kind: "recover", lane }],
    state: { busy: `recover:${lane.id}` },
    effects: [{ kind: "call", at: `recover:${lane.id}`, call: { kind: "recover", laneId: lane.id } }],
  },
];

describe("the lanes reducer", () => {
  it("starts reading the lanes", () => {
    expect(startLanes().effects).toEqual([{ kind: "call", at: "list", call: { kind: "list" } }]);
  });

  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceLanes, startLanes().state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
