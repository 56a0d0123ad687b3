import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { RoutineContents } from "./routines_api";
import { type RoutinesEffect, type RoutinesEvent, type RoutinesState, reduceRoutines, startRoutines } from "./routines_reducer";
import type { Routine, RoutineSnapshot } from "./routine_view";

const routine = (id: string, enabled = true) => ({ id, agentId: "a1", enabled }) as unknown as Routine;
const snapshot = (revision: string, ...routines: Routine[]) =>
  ({ routines, agentRevisions: [{ agentId: "a1", revision }], runNowAvailability: { available: true } }) as unknown as RoutineSnapshot;
const contents = { name: "Morning" } as unknown as RoutineContents;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (code: string, message = "No."): Outcome<never> => ({ ok: false, failure: { kind: "error", code, message } as Failure });
const request = (requestId: string, expectedRevision = "r1") => ({ supportedSchemaVersion: 1, agentId: "a1", routineId: "x", expectedRevision, requestId });

interface Case {
  name: string;
  events: RoutinesEvent[];
  state: Partial<RoutinesState>;
  effects: RoutinesEffect[];
}

const listed: RoutinesEvent = { kind: "listed", outcome: ok(snapshot("r1", routine("x"))) };

const cases: Case[] = [
  {
    name: "a list read in is shown; a failed read says why and keeps it",
    events: [listed, { kind: "listed", outcome: failed("storage", "The routines could not be read.") }],
    state: { snapshot: snapshot("r1", routine("x")), loadFailure: { kind: "error", code: "storage", message: "The routines could not be read." } as Failure },
    effects: [],
  },
  {
    name: "a new routine is created against its Agent's revision and the editor closes on the answer",
    events: [listed, { kind: "edit", editing: { routine: null, agentId: "a1" } }, { kind: "save", contents }, { kind: "answered", edit: "save", at: "editor", outcome: ok(snapshot("r2")) }],
    state: { editing: null, busy: null, snapshot: snapshot("r2"), refusal: null },
    effects: [{ kind: "create", agentId: "a1", revision: "r1", contents }],
  },
  {
    name: "an edit refused keeps the editor open with the sentence, and a conflict reads the list again",
    events: [listed, { kind: "edit", editing: { routine: routine("x"), agentId: "a1" } }, { kind: "save", contents }, { kind: "answered", edit: "save", at: "editor", outcome: failed("routine_conflict", "Changed meanwhile.") }],
    state: { editing: { routine: routine("x"), agentId: "a1" }, busy: null, refusal: { at: "editor", failure: { kind: "error", code: "routine_conflict", message: "Changed meanwhile." } as Failure } },
    effects: [{ kind: "update", agentId: "a1", routineId: "x", revision: "r1", contents }, { kind: "list" }],
  },
  {
    name: "closing the editor clears its refusal; saving with none open asks nothing",
    events: [{ kind: "answered", edit: "save", at: "editor", outcome: failed("invalid_request") }, { kind: "closeEditor" }, { kind: "save", contents }],
    state: { editing: null, refusal: null, busy: null },
    effects: [],
  },
  {
    name: "a toggle and a delete mark their routine busy and act on the revision shown",
    events: [listed, { kind: "toggle", routine: routine("x") }, { kind: "answered", edit: "toggle", at: "x", outcome: ok(snapshot("r2", routine("x", false))) }, { kind: "delete", routine: routine("x", false) }],
    state: { busy: "x", snapshot: snapshot("r2", routine("x", false)) },
    effects: [{ kind: "setEnabled", routine: routine("x"), enabled: false, revision: "r1" }, { kind: "remove", routine: routine("x", false), revision: "r2" }],
  },
  {
    name: "a run whose answer was lost is asked for again with the same request, then a fresh one",
    events: [
      listed,
      { kind: "run", routine: routine("x"), requestId: "first" },
      { kind: "answered", edit: "run", at: "x", outcome: failed("internal_error") },
      { kind: "run", routine: routine("x"), requestId: "second" },
      { kind: "answered", edit: "run", at: "x", outcome: ok(snapshot("r2", routine("x"))) },
      { kind: "run", routine: routine("x"), requestId: "third" },
    ],
    state: { busy: "x" },
    effects: [
      { kind: "runNow", request: request("first") },
      { kind: "runNow", request: request("first") },
      { kind: "runNow", request: request("third", "r2") },
    ],
  },
  {
    name: "a run refused for another reason is not asked for again",
    events: [listed, { kind: "run", routine: routine("x"), requestId: "first" }, { kind: "answered", edit: "run", at: "x", outcome: failed("routine_agent_busy") }, { kind: "run", routine: routine("x"), requestId: "second" }],
    state: { refusal: { at: "x", failure: { kind: "error", code: "routine_agent_busy", message: "No." } as Failure } },
    effects: [{ kind: "runNow", request: request("first") }, { kind: "runNow", request: request("second") }],
  },
];

describe("the routines list's reducer", () => {
  it("starts with no list, reading one", () => {
    expect(startRoutines().effects).toEqual([{ kind: "list" }]);
  });

  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceRoutines, startRoutines().state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
