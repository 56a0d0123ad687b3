import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";
import type { Failure, Outcome } from "../bridge/failure";
import type { AgentProfile } from "./agent_types";
import { type ProfileEffect, type ProfileEvent, type ProfileState, draftOf, kBadBudget, reduceProfile, startProfile, updateOf } from "./profile_editor_reducer";

const profile = (name: string, extra: Partial<AgentProfile> = {}) =>
  ({
    name,
    engine: "codex",
    brief: "",
    defaultPlan: false,
    defaultProviderOptions: [],
    reflectionMode: "ask",
    allowAgentScheduling: false,
    allowAgentMessaging: false,
    disabledPluginIDs: [],
    ...extra,
  }) as unknown as AgentProfile;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const kRefused = { kind: "error", code: "invalid_request", message: "Name the Agent." } as Failure;
const loaded = (p: AgentProfile, revert = false): ProfileEvent => ({ kind: "loaded", outcome: ok(p), revert });

interface Case {
  name: string;
  events: ProfileEvent[];
  state: Partial<ProfileState>;
  effects: ProfileEffect[];
}

const cases: Case[] = [
  {
    name: "edits change the form's copy only, and a save sends the whole edit",
    events: [loaded(profile("Ada")), { kind: "change", patch: { name: "Grace" } }, { kind: "budget", text: " 4000 " }, { kind: "save" }],
    state: { busy: true, saved: false },
    effects: [{ kind: "update", update: updateOf("a1", { profile: profile("Grace"), memoryBudget: "4000" })! }],
  },
  {
    name: "a budget that is not a whole number is refused before anything is sent",
    events: [loaded(profile("Ada")), { kind: "budget", text: "4k" }, { kind: "save" }],
    state: { busy: false, failure: { kind: "error", code: "invalid_request", message: kBadBudget }, draft: { profile: profile("Ada"), memoryBudget: "4k" } },
    effects: [],
  },
  {
    name: "a refused save keeps the user's values with the sentence; Revert reads the stored profile and clears it",
    events: [
      loaded(profile("Ada")),
      { kind: "change", patch: { name: "" } },
      { kind: "save" },
      { kind: "answered", outcome: { ok: false, failure: kRefused } },
      { kind: "revert" },
      loaded(profile("Ada"), true),
    ],
    state: { busy: false, failure: null, draft: draftOf(profile("Ada")) },
    effects: [{ kind: "update", update: updateOf("a1", draftOf(profile("")))! }, { kind: "load", agentId: "a1", revert: true }],
  },
  {
    name: "a save that went through shows the stored profile, says so until the next edit, and tells the screens",
    events: [loaded(profile("Ada")), { kind: "save" }, { kind: "answered", outcome: ok(profile("Ada", { memoryBudget: 900 })) }],
    state: { busy: false, saved: true, draft: { profile: profile("Ada", { memoryBudget: 900 }), memoryBudget: "900" } },
    effects: [{ kind: "update", update: updateOf("a1", draftOf(profile("Ada")))! }, { kind: "saved", profile: profile("Ada", { memoryBudget: 900 }) }],
  },
  {
    name: "a read that failed keeps the form and says why",
    events: [loaded(profile("Ada")), { kind: "loaded", outcome: { ok: false, failure: kRefused }, revert: false }],
    state: { loadFailure: kRefused, draft: draftOf(profile("Ada")) },
    effects: [],
  },
];

describe("the profile editor's reducer", () => {
  it("starts reading the profile, and sends nothing before it is in", () => {
    expect(startProfile("a1").effects).toEqual([{ kind: "load", agentId: "a1", revert: false }]);
    expect(play(reduceProfile, startProfile("a1").state, [{ kind: "change", patch: { name: "x" } }, { kind: "save" }]).effects).toEqual([]);
  });

  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceProfile, startProfile("a1").state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });

  it("leaves out the fields left empty and sends the budget as a number", () => {
    const update = updateOf("a1", { profile: profile("Ada", { defaultModel: undefined }), memoryBudget: "12" })!;
    expect(update).toMatchObject({ agentId: "a1", name: "Ada", memoryBudget: 12 });
    expect("defaultModel" in update || "avatar" in update || "defaultMode" in update).toBe(false);
    expect("memoryBudget" in updateOf("a1", draftOf(profile("Ada")))!).toBe(false);
  });
});
