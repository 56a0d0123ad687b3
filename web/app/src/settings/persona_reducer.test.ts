import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { MemoryView, Persona, PersonaView, ReviewView } from "./persona";
import { type PersonaEffect, type PersonaEvent, type PersonaState, entryKey, reducePersona, startPersona } from "./persona_reducer";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const refusal = (message: string) => ({ kind: "error", code: "x", message }) as Failure;
const failed = (message: string): Outcome<never> => ({ ok: false, failure: refusal(message) });

const kPersona = {
  name: "Tavren",
  voice: "marin",
  tone: "direct",
  brevity: "brief",
  builderName: "",
  language: "",
  instructions: "",
  memoryEnabled: true,
  reflection: "review",
} as Persona;
const settings = (persona: Persona = kPersona, readOnly = false): PersonaView => ({ persona, readOnly });
const memory = (builder: string[] = [], notes: string[] = []) =>
  ({
    builder: { entries: builder, used: 0, limit: 1375 },
    notes: { entries: notes, used: 0, limit: 2200 },
    journal: [],
    problem: null,
  }) as unknown as MemoryView;
const kPendingId = "0190c4f2-5a3b-4c1d-8e9f-0000000000f1";
const kItems = [
  { id: "a1", target: "builder", text: "Works on Velmora", forget: false },
  { id: "a2", target: "notes", text: "Old plan", forget: true },
];
const review = (more: Partial<ReviewView> = {}) => ({ enabled: true, pendingId: null, items: [], applied: 0, problem: null, ...more }) as ReviewView;
const pending = review({ pendingId: kPendingId, items: kItems } as Partial<ReviewView>);

// Read in: the settings, the memory and the review, at the first session.
const shown = (view = memory(), proposal = review()): PersonaEvent[] => [
  { kind: "settingsRead", session: 0, outcome: ok(settings()) },
  { kind: "memoryRead", outcome: ok(view) },
  { kind: "reviewRead", reviews: 0, afterAction: false, outcome: ok(proposal) },
];

interface Case {
  name: string;
  events: PersonaEvent[];
  state: Partial<PersonaState>;
  effects: PersonaEffect[];
}

const settingsCases: Case[] = [
  {
    name: "a change is saved whole, once, and ends the review, which is read again",
    events: [...shown(), { kind: "change", part: { builderName: "Sam" } }, { kind: "save" }, { kind: "save" }, { kind: "settingsSaved", session: 0, outcome: ok(settings({ ...kPersona, builderName: "Sam" })) }],
    state: { saved: true, saving: false, draft: { ...kPersona, builderName: "Sam" }, reviews: 1, review: { state: "loading" } },
    effects: [{ kind: "saveSettings", session: 0, persona: { ...kPersona, builderName: "Sam" } }, { kind: "readReview", reviews: 1, afterAction: false }],
  },
  {
    name: "a refused save keeps the form as changed and says why",
    events: [...shown(), { kind: "change", part: { tone: "playful" } }, { kind: "save" }, { kind: "settingsSaved", session: 0, outcome: failed("Velmora could not save Tavren's settings.") }],
    state: { saved: false, saveFailure: refusal("Velmora could not save Tavren's settings."), draft: { ...kPersona, tone: "playful" }, reviews: 0 },
    effects: [{ kind: "saveSettings", session: 0, persona: { ...kPersona, tone: "playful" } }],
  },
  {
    name: "settings that cannot be changed are not saved",
    events: [{ kind: "settingsRead", session: 0, outcome: ok(settings(kPersona, true)) }, { kind: "save" }],
    state: { saving: false },
    effects: [],
  },
  {
    name: "a new session reads everything again and drops what the session before asked for",
    events: [
      ...shown(memory(["Prefers tabs"]), pending),
      { kind: "change", part: { name: "Tav" } },
      { kind: "save" },
      { kind: "sessionChanged" },
      { kind: "settingsSaved", session: 0, outcome: ok(settings({ ...kPersona, name: "Tav" })) },
      { kind: "reviewRead", reviews: 0, afterAction: false, outcome: ok(pending) },
    ],
    state: { session: 1, settings: { state: "loading" }, draft: null, saving: false, saved: false, reviews: 1, review: { state: "loading" }, memory: { state: "ready", value: memory(["Prefers tabs"]) } },
    effects: [
      { kind: "saveSettings", session: 0, persona: { ...kPersona, name: "Tav" } },
      { kind: "readSettings", session: 1 },
      { kind: "readMemory" },
      { kind: "readReview", reviews: 1, afterAction: false },
    ],
  },
];

const notes = (entries: string[]) => memory([], entries);
const aboutYou = (entries: string[]) => memory(entries);

const memoryCases: Case[] = [
  {
    name: "a remembered text clears its field; a refusal keeps it and says why; one command at a time",
    events: [
      ...shown(),
      { kind: "typeRemember", target: "notes", text: "A note" },
      { kind: "remember", target: "notes" },
      { kind: "reveal" },
      { kind: "memoryDone", action: { kind: "remember", target: "notes", text: "A note" }, outcome: failed("That would put the memory file over its limit.") },
      { kind: "remember", target: "notes" },
      { kind: "memoryDone", action: { kind: "remember", target: "notes", text: "A note" }, outcome: ok(notes(["A note"])) },
    ],
    state: { remembering: { builder: "", notes: "" }, memoryFailure: null, memoryBusy: false, memory: { state: "ready", value: notes(["A note"]) } },
    effects: [
      { kind: "memory", action: { kind: "remember", target: "notes", text: "A note" } },
      { kind: "memory", action: { kind: "remember", target: "notes", text: "A note" } },
    ],
  },
  {
    name: "an entry replaced stops being replaced; one no longer in its place stops too",
    events: [
      ...shown(aboutYou(["A", "B"])),
      { kind: "startReplace", key: entryKey("builder", 0, "A"), entry: "A" },
      { kind: "typeReplace", key: entryKey("builder", 0, "A"), text: "A2" },
      { kind: "startReplace", key: entryKey("builder", 1, "B"), entry: "B" },
      { kind: "replace", target: "builder", key: entryKey("builder", 0, "A"), entry: "A" },
      { kind: "memoryDone", action: { kind: "replace", target: "builder", entry: "A", key: entryKey("builder", 0, "A"), text: "A2" }, outcome: ok(aboutYou(["A2", "B"])) },
    ],
    state: { replacing: { [entryKey("builder", 1, "B")]: "B" } },
    effects: [{ kind: "memory", action: { kind: "replace", target: "builder", entry: "A", key: entryKey("builder", 0, "A"), text: "A2" } }],
  },
  {
    name: "an entry forgotten takes the replacing of the entries after it with it",
    events: [
      ...shown(aboutYou(["A", "B"])),
      { kind: "startReplace", key: entryKey("builder", 1, "B"), entry: "B" },
      { kind: "forget", target: "builder", entry: "A" },
      { kind: "memoryDone", action: { kind: "forget", target: "builder", entry: "A" }, outcome: ok(aboutYou(["B"])) },
    ],
    state: { replacing: {}, memory: { state: "ready", value: aboutYou(["B"]) } },
    effects: [{ kind: "memory", action: { kind: "forget", target: "builder", entry: "A" } }],
  },
  {
    name: "everything is forgotten only from the confirmation, once, and the review it ended is read again",
    events: [
      ...shown(aboutYou(["Prefers tabs"]), pending),
      { kind: "forgetEverything" },
      { kind: "confirmForget", shown: true },
      { kind: "confirmForget", shown: false },
      { kind: "forgetEverything" },
      { kind: "confirmForget", shown: true },
      { kind: "forgetEverything" },
      { kind: "forgetEverything" },
      { kind: "memoryDone", action: { kind: "forgetEverything" }, outcome: ok(memory()) },
    ],
    state: { confirmingForget: false, memory: { state: "ready", value: memory() }, reviews: 1, review: { state: "loading" }, choices: {} },
    effects: [{ kind: "memory", action: { kind: "forgetEverything" } }, { kind: "readReview", reviews: 1, afterAction: false }],
  },
  {
    name: "the folder opened answers no view: the memory shown stays; a failed read says why",
    events: [
      ...shown(aboutYou(["Prefers tabs"])),
      { kind: "reveal" },
      { kind: "memoryDone", action: { kind: "reveal" }, outcome: ok(null) },
      { kind: "memoryRead", outcome: failed("Couldn't read MEMORY.md.") },
    ],
    state: { memoryFailure: null, memory: { state: "failed", failure: refusal("Couldn't read MEMORY.md.") } },
    effects: [{ kind: "memory", action: { kind: "reveal" } }],
  },
];

const reviewCases: Case[] = [
  {
    name: "the choices are applied once every change is chosen, keeping those kept; an applied change reads the memory again",
    events: [
      ...shown(memory(), pending),
      { kind: "choose", itemId: "a1", keep: true },
      { kind: "applyChoices" },
      { kind: "choose", itemId: "a2", keep: false },
      { kind: "applyChoices" },
      { kind: "applyChoices" },
      { kind: "reviewDone", reviews: 0, outcome: ok(review({ applied: 1 })) },
    ],
    state: { reviewBusy: false, choices: {}, review: { state: "ready", value: review({ applied: 1 }) } },
    effects: [{ kind: "review", reviews: 0, action: { kind: "decide", pendingId: kPendingId, keep: ["a1"] } }, { kind: "readMemory" }],
  },
  {
    name: "a cancel is followed by a fresh read, and ends with it",
    events: [...shown(memory(), pending), { kind: "cancelReview" }, { kind: "reviewDone", reviews: 0, outcome: ok(null) }, { kind: "configureReview", enabled: false }],
    state: { reviewBusy: true, review: { state: "ready", value: pending } },
    effects: [{ kind: "review", reviews: 0, action: { kind: "cancel" } }, { kind: "readReview", reviews: 0, afterAction: true }],
  },
  {
    name: "the read after a cancel ends it",
    events: [
      ...shown(memory(), pending),
      { kind: "cancelReview" },
      { kind: "reviewDone", reviews: 0, outcome: ok(null) },
      { kind: "reviewRead", reviews: 0, afterAction: true, outcome: ok(review()) },
    ],
    state: { reviewBusy: false, review: { state: "ready", value: review() } },
    effects: [{ kind: "review", reviews: 0, action: { kind: "cancel" } }, { kind: "readReview", reviews: 0, afterAction: true }],
  },
  {
    name: "a refused command says why and leaves the review as shown",
    events: [...shown(), { kind: "configureReview", enabled: false }, { kind: "reviewDone", reviews: 0, outcome: failed("Tavren could not review that call.") }],
    state: { reviewBusy: false, reviewFailure: "Tavren could not review that call.", review: { state: "ready", value: review() } },
    effects: [{ kind: "review", reviews: 0, action: { kind: "configure", enabled: false } }],
  },
  {
    name: "a call that ended on the page: its journal entry, its review running, then its proposal",
    events: [
      ...shown(),
      { kind: "callNews", news: { kind: "recorded", memory: aboutYou(["x"]) } },
      { kind: "callNews", news: { kind: "reviewing" } },
      { kind: "callNews", news: { kind: "reviewed", view: pending } },
    ],
    state: { reviewing: 0, memory: { state: "ready", value: aboutYou(["x"]) }, review: { state: "ready", value: pending } },
    effects: [],
  },
  {
    name: "a review that failed is read again, and one that ran on stops being shown as running",
    events: [...shown(), { kind: "callNews", news: { kind: "reviewing" } }, { kind: "callNews", news: { kind: "reviewing" } }, { kind: "callNews", news: { kind: "reviewed", view: null } }],
    state: { reviewing: 1 },
    effects: [{ kind: "readReview", reviews: 0, afterAction: false }],
  },
  {
    name: "the answer of a command asked for before the review ended is dropped",
    events: [
      ...shown(memory(), pending),
      { kind: "choose", itemId: "a1", keep: true },
      { kind: "cancelReview" },
      { kind: "callNews", news: { kind: "reviewing" } },
      { kind: "save" },
      { kind: "settingsSaved", session: 0, outcome: ok(settings()) },
      { kind: "reviewDone", reviews: 0, outcome: ok(null) },
    ],
    state: { reviews: 1, review: { state: "loading" }, reviewBusy: false, reviewing: 0, choices: {} },
    effects: [
      { kind: "review", reviews: 0, action: { kind: "cancel" } },
      { kind: "saveSettings", session: 0, persona: kPersona },
      { kind: "readReview", reviews: 1, afterAction: false },
    ],
  },
];

describe("the Tavren settings reducer", () => {
  it("starts hearing the calls and reading the settings, the memory and the review", () => {
    expect(startPersona().effects).toEqual([
      { kind: "listenToCalls" },
      { kind: "readSettings", session: 0 },
      { kind: "readMemory" },
      { kind: "readReview", reviews: 0, afterAction: false },
    ]);
  });

  describe.each([
    ["settings", settingsCases],
    ["memory", memoryCases],
    ["review", reviewCases],
  ])("%s", (_, cases) => {
    it.each(cases)("$name", ({ events, state, effects }) => {
      const played = play(reducePersona, startPersona().state, events);
      expect(played.state).toMatchObject(state);
      expect(played.effects).toEqual(effects);
    });
  });
});
