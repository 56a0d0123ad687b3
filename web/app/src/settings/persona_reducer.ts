// Tavren's settings as a state machine: its settings as the core holds them
// and the form's copy being changed, saved one save at a time; both of its
// memories, with the text being remembered in each, the entries being
// replaced and the confirmation of forgetting everything, one memory
// command at a time; and the review of a call, one review command at a
// time, with the user's choice for each proposed change and the reviews of
// calls that ended on this page still running.
// A sign-in or a sign-out reads everything again; saved settings and
// everything forgotten end a review in the core, so the review is read
// again after either. Answers asked for before are dropped then.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { CallNews } from "./call_end";
import type { MemoryTarget, MemoryView, Persona, PersonaView, ReviewView } from "./persona";
import type { Loaded } from "./settings_reducer";

export type MemoryAction =
  | { kind: "remember"; target: MemoryTarget; text: string }
  // `key` names the entry's place (entryKey).
  | { kind: "replace"; target: MemoryTarget; entry: string; key: string; text: string }
  | { kind: "forget"; target: MemoryTarget; entry: string }
  | { kind: "reveal" }
  | { kind: "forgetEverything" };

export type ReviewAction = { kind: "configure"; enabled: boolean } | { kind: "decide"; pendingId: string; keep: string[] } | { kind: "cancel" };

export interface PersonaState {
  // Moves with each sign-in and sign-out.
  session: number;
  settings: Loaded<PersonaView>;
  draft: Persona | null;
  saved: boolean;
  saveFailure: Failure | null;
  saving: boolean;

  memory: Loaded<MemoryView>;
  memoryFailure: string | null;
  memoryBusy: boolean;
  confirmingForget: boolean;
  remembering: Record<MemoryTarget, string>;
  // The new text of each entry being replaced, by its entryKey.
  replacing: Record<string, string>;

  // Moves with each session and each review the core ended.
  reviews: number;
  review: Loaded<ReviewView>;
  reviewFailure: string | null;
  reviewBusy: boolean;
  // Reviews of calls that ended on this page, still running.
  reviewing: number;
  // The proposed changes kept (true) or dropped (false), by item id.
  choices: Record<string, boolean>;
}

export type PersonaEvent =
  | { kind: "settingsRead"; session: number; outcome: Outcome<PersonaView> }
  | { kind: "change"; part: Partial<Persona> }
  | { kind: "save" }
  | { kind: "settingsSaved"; session: number; outcome: Outcome<PersonaView> }
  | { kind: "memoryRead"; outcome: Outcome<MemoryView> }
  | { kind: "typeRemember"; target: MemoryTarget; text: string }
  | { kind: "remember"; target: MemoryTarget }
  | { kind: "startReplace"; key: string; entry: string }
  | { kind: "typeReplace"; key: string; text: string }
  | { kind: "cancelReplace"; key: string }
  | { kind: "replace"; target: MemoryTarget; key: string; entry: string }
  | { kind: "forget"; target: MemoryTarget; entry: string }
  | { kind: "reveal" }
  | { kind: "confirmForget"; shown: boolean }
  | { kind: "forgetEverything" }
  | { kind: "memoryDone"; action: MemoryAction; outcome: Outcome<MemoryView | null> }
  | { kind: "reviewRead"; reviews: number; afterAction: boolean; outcome: Outcome<ReviewView> }
  | { kind: "configureReview"; enabled: boolean }
  | { kind: "choose"; itemId: string; keep: boolean }
  | { kind: "applyChoices" }
  | { kind: "cancelReview" }
  | { kind: "reviewDone"; reviews: number; outcome: Outcome<ReviewView | null> }
  | { kind: "callNews"; news: CallNews }
  | { kind: "sessionChanged" };

export type PersonaEffect =
  // Hears the news of the calls that end on this page.
  | { kind: "listenToCalls" }
  | { kind: "readSettings"; session: number }
  | { kind: "saveSettings"; session: number; persona: Persona }
  | { kind: "readMemory" }
  | { kind: "memory"; action: MemoryAction }
  // `afterAction`: the read that ends a review command answered without a view.
  | { kind: "readReview"; reviews: number; afterAction: boolean }
  | { kind: "review"; reviews: number; action: ReviewAction };

type Next = Step<PersonaState, PersonaEffect>;

// Where an entry is in its memory, as the list keys it.
export const entryKey = (target: MemoryTarget, index: number, entry: string) => `${target}/${index}:${entry}`;

export function startPersona(): Next {
  const state: PersonaState = {
    session: 0,
    settings: { state: "loading" },
    draft: null,
    saved: false,
    saveFailure: null,
    saving: false,
    memory: { state: "loading" },
    memoryFailure: null,
    memoryBusy: false,
    confirmingForget: false,
    remembering: { builder: "", notes: "" },
    replacing: {},
    reviews: 0,
    review: { state: "loading" },
    reviewFailure: null,
    reviewBusy: false,
    reviewing: 0,
    choices: {},
  };
  return step(state, { kind: "listenToCalls" }, { kind: "readSettings", session: 0 }, { kind: "readMemory" }, { kind: "readReview", reviews: 0, afterAction: false });
}

const loaded = <T,>(outcome: Outcome<T>): Loaded<T> => (outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", failure: outcome.failure });

// The settings the form shows: the copy being changed, else the stored ones.
export function shownPersona(state: PersonaState): Persona | null {
  return state.draft ?? (state.settings.state === "ready" ? state.settings.value.persona : null);
}

// A memory view shown; an entry no longer in its place is no longer being replaced.
function showMemory(state: PersonaState, memory: Loaded<MemoryView>): PersonaState {
  if (memory.state !== "ready") return { ...state, memory };
  const places = new Set((["builder", "notes"] as const).flatMap((target) => memory.value[target].entries.map((entry, index) => entryKey(target, index, entry))));
  const replacing = Object.fromEntries(Object.entries(state.replacing).filter(([key]) => places.has(key)));
  return { ...state, memory, replacing };
}

// A review view shown; the choices go with the proposal they were for.
function showReview(state: PersonaState, value: ReviewView): PersonaState {
  const before = state.review.state === "ready" ? state.review.value.pendingId : null;
  return { ...state, review: { state: "ready", value }, choices: value.pendingId === before ? state.choices : {} };
}

// The review as the core has it now is read again; what was shown of the
// one before goes.
function reviewEnded(state: PersonaState, ...effects: PersonaEffect[]): Next {
  const reviews = state.reviews + 1;
  const next: PersonaState = { ...state, reviews, review: { state: "loading" }, reviewFailure: null, reviewBusy: false, reviewing: 0, choices: {} };
  return step(next, ...effects, { kind: "readReview", reviews, afterAction: false });
}

function settingsSaved(state: PersonaState, outcome: Outcome<PersonaView>): Next {
  const next = { ...state, saving: false, saveFailure: outcome.ok ? null : outcome.failure, saved: outcome.ok };
  if (!outcome.ok) return step(next);
  return reviewEnded({ ...next, settings: { state: "ready", value: outcome.value }, draft: outcome.value.persona });
}

function memoryCommand(state: PersonaState, action: MemoryAction): Next {
  if (state.memoryBusy) return step(state);
  return step({ ...state, memoryBusy: true }, { kind: "memory", action });
}

function memoryDone(state: PersonaState, action: MemoryAction, outcome: Outcome<MemoryView | null>): Next {
  let next: PersonaState = { ...state, memoryBusy: false, memoryFailure: outcome.ok ? null : outcome.failure.message };
  if (!outcome.ok) return step(next);
  if (outcome.value !== null) next = showMemory(next, { state: "ready", value: outcome.value });
  switch (action.kind) {
    case "remember":
      return step({ ...next, remembering: { ...next.remembering, [action.target]: "" } });
    case "replace": {
      const { [action.key]: _done, ...replacing } = next.replacing;
      return step({ ...next, replacing });
    }
    case "forgetEverything":
      return reviewEnded({ ...next, confirmingForget: false });
    default:
      return step(next);
  }
}

// Every proposed change has been kept or dropped.
export function allChosen(state: PersonaState): boolean {
  return state.review.state === "ready" && state.review.value.items.every((item) => state.choices[item.id] !== undefined);
}

function reviewCommand(state: PersonaState, action: ReviewAction): Next {
  if (state.reviewBusy || state.review.state !== "ready") return step(state);
  return step({ ...state, reviewBusy: true }, { kind: "review", reviews: state.reviews, action });
}

// A command's answer: its view replaces the one shown (a change applied to
// memory reads the memory again); an answer without one (a cancel) is
// followed by a fresh read, and the command ends with it.
function reviewDone(state: PersonaState, outcome: Outcome<ReviewView | null>): Next {
  if (!outcome.ok) return step({ ...state, reviewBusy: false, reviewFailure: outcome.failure.message });
  const next = { ...state, reviewFailure: null };
  if (outcome.value === null) return step(next, { kind: "readReview", reviews: state.reviews, afterAction: true });
  return reviewShown({ ...next, reviewBusy: false }, outcome.value);
}

function reviewShown(state: PersonaState, value: ReviewView): Next {
  const next = showReview(state, value);
  return value.applied > 0 ? step(next, { kind: "readMemory" }) : step(next);
}

function callNews(state: PersonaState, news: CallNews): Next {
  switch (news.kind) {
    case "recorded":
      return step(showMemory(state, { state: "ready", value: news.memory }));
    case "reviewing":
      return step({ ...state, reviewing: state.reviewing + 1 });
    case "reviewed": {
      const next = { ...state, reviewing: Math.max(0, state.reviewing - 1) };
      // A review that failed is read again.
      if (news.view === null) return step(next, { kind: "readReview", reviews: state.reviews, afterAction: false });
      return reviewShown(next, news.view);
    }
  }
}

export function reducePersona(state: PersonaState, event: PersonaEvent): Next {
  switch (event.kind) {
    case "settingsRead": {
      if (event.session !== state.session) return step(state);
      const { outcome } = event;
      return step({ ...state, settings: loaded(outcome), draft: outcome.ok ? outcome.value.persona : state.draft });
    }
    case "change": {
      const current = shownPersona(state);
      return current === null ? step(state) : step({ ...state, saved: false, draft: { ...current, ...event.part } });
    }
    case "save": {
      const current = shownPersona(state);
      if (state.saving || current === null || state.settings.state !== "ready" || state.settings.value.readOnly) return step(state);
      return step({ ...state, saving: true }, { kind: "saveSettings", session: state.session, persona: current });
    }
    case "settingsSaved":
      return event.session === state.session ? settingsSaved(state, event.outcome) : step(state);
    case "memoryRead":
      return step(showMemory(state, loaded(event.outcome)));
    case "typeRemember":
      return step({ ...state, remembering: { ...state.remembering, [event.target]: event.text } });
    case "remember":
      return memoryCommand(state, { kind: "remember", target: event.target, text: state.remembering[event.target] });
    case "startReplace":
    case "typeReplace":
      return step({ ...state, replacing: { ...state.replacing, [event.key]: event.kind === "startReplace" ? event.entry : event.text } });
    case "cancelReplace": {
      const { [event.key]: _cancelled, ...replacing } = state.replacing;
      return step({ ...state, replacing });
    }
    case "replace": {
      const text = state.replacing[event.key];
      if (text === undefined) return step(state);
      return memoryCommand(state, { kind: "replace", target: event.target, entry: event.entry, key: event.key, text });
    }
    case "forget":
      return memoryCommand(state, { kind: "forget", target: event.target, entry: event.entry });
    case "reveal":
      return memoryCommand(state, { kind: "reveal" });
    case "confirmForget":
      return step({ ...state, confirmingForget: event.shown });
    case "forgetEverything":
      // Only ever from the confirmation the user clicked.
      return state.confirmingForget ? memoryCommand(state, { kind: "forgetEverything" }) : step(state);
    case "memoryDone":
      return memoryDone(state, event.action, event.outcome);
    case "reviewRead": {
      if (event.reviews !== state.reviews) return step(state);
      const next = event.afterAction ? { ...state, reviewBusy: false } : state;
      return step(event.outcome.ok ? showReview(next, event.outcome.value) : { ...next, review: loaded(event.outcome) });
    }
    case "configureReview":
      return reviewCommand(state, { kind: "configure", enabled: event.enabled });
    case "choose":
      return step({ ...state, choices: { ...state.choices, [event.itemId]: event.keep } });
    case "applyChoices": {
      if (state.review.state !== "ready" || !state.review.value.pendingId || !allChosen(state)) return step(state);
      const { pendingId, items } = state.review.value;
      const keep = items.filter((item) => state.choices[item.id] === true).map((item) => item.id);
      return reviewCommand(state, { kind: "decide", pendingId, keep });
    }
    case "cancelReview":
      return reviewCommand(state, { kind: "cancel" });
    case "reviewDone":
      return event.reviews === state.reviews ? reviewDone(state, event.outcome) : step(state);
    case "callNews":
      return callNews(state, event.news);
    case "sessionChanged": {
      // Tavren is the account's: everything is read again.
      const session = state.session + 1;
      const next: PersonaState = { ...state, session, settings: { state: "loading" }, draft: null, saved: false, saveFailure: null, saving: false };
      return reviewEnded(next, { kind: "readSettings", session }, { kind: "readMemory" });
    }
  }
}
