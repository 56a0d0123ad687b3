import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { PluginConnection } from "./plugins_api";
import { kCancelledSentence } from "./plugins_api";
import { type PluginsEffect, type PluginsEvent, type PluginsState, reducePlugins, startPlugins } from "./plugins_reducer";

const entry = (id: string, state: string) => ({ id, state }) as unknown as PluginConnection;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code: "plugin", message } as Failure });

interface Case {
  name: string;
  events: PluginsEvent[];
  state: Partial<PluginsState>;
  effects: PluginsEffect[];
}

const cases: Case[] = [
  {
    name: "a list read in is shown; a failed read says why and keeps the list",
    events: [
      { kind: "read", outcome: ok([entry("github", "disconnected")]) },
      { kind: "read", outcome: failed("The plugins could not be read.") },
    ],
    state: { list: [entry("github", "disconnected")], listFailure: "The plugins could not be read." },
    effects: [],
  },
  {
    name: "Retry reads again, and a good read clears the failure",
    events: [
      { kind: "read", outcome: failed("The plugins could not be read.") },
      { kind: "retry" },
      { kind: "read", outcome: ok([]) },
    ],
    state: { list: [], listFailure: null },
    effects: [{ kind: "read" }],
  },
  {
    name: "the list is polled while an attempt runs, and the poll stops once none does",
    events: [
      { kind: "read", outcome: ok([entry("github", "connecting")]) },
      { kind: "read", outcome: ok([entry("github", "connecting")]) },
      { kind: "tick" },
      { kind: "read", outcome: ok([entry("github", "connected")]) },
    ],
    state: { polling: false },
    effects: [{ kind: "poll", on: true }, { kind: "read" }, { kind: "poll", on: false }],
  },
  {
    name: "an action marks its plugin busy, and its refusal is said once it is answered",
    events: [
      { kind: "act", id: "github" as never, action: "connect" as never },
      { kind: "acted", action: "connect" as never, outcome: failed("The sign-in failed.") },
    ],
    state: { pending: null, notice: "The sign-in failed." },
    effects: [{ kind: "act", id: "github" as never, action: "connect" as never }, { kind: "read" }],
  },
  {
    name: "a new action clears the last notice; a disconnect cancelled in the browser says nothing",
    events: [
      { kind: "acted", action: "connect" as never, outcome: failed("The sign-in failed.") },
      { kind: "act", id: "slack" as never, action: "disconnect" as never },
      { kind: "acted", action: "disconnect" as never, outcome: failed(kCancelledSentence) },
    ],
    state: { pending: null, notice: null },
    effects: [{ kind: "read" }, { kind: "act", id: "slack" as never, action: "disconnect" as never }, { kind: "read" }],
  },
];

describe("the plugins screen's reducer", () => {
  it("starts with no list, reading one", () => {
    expect(startPlugins()).toEqual({ state: { list: null, listFailure: null, notice: null, pending: null, polling: false }, effects: [{ kind: "read" }] });
  });

  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reducePlugins, startPlugins().state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
