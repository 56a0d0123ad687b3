// An Agent's profile form as a state machine: the form's own copy of the
// profile (the memory budget as typed), a read's failure, a save's refusal
// (shown by the form with the user's values kept), whether the last save
// went through, and a save on its way. Saving sends the whole edit; Revert
// reads the stored profile again.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { AgentProfile } from "./agent_types";
import type { AgentsApi } from "./agents_api";

export type ProfileUpdate = Parameters<AgentsApi["updateProfile"]>[0];

// The form's own copy: numbers as typed.
export interface Draft {
  profile: AgentProfile;
  memoryBudget: string;
}

export interface ProfileState {
  agentId: string;
  draft: Draft | null;
  loadFailure: Failure | null;
  failure: Failure | null;
  saved: boolean;
  busy: boolean;
}

export type ProfileEvent =
  | { kind: "loaded"; outcome: Outcome<AgentProfile>; revert: boolean }
  | { kind: "change"; patch: Partial<AgentProfile> }
  | { kind: "budget"; text: string }
  | { kind: "save" }
  | { kind: "answered"; outcome: Outcome<AgentProfile> }
  | { kind: "revert" };

export type ProfileEffect =
  | { kind: "load"; agentId: string; revert: boolean }
  | { kind: "update"; update: ProfileUpdate }
  // The saved profile, for the screens that show the Agent.
  | { kind: "saved"; profile: AgentProfile };

export const kBadBudget = "The memory budget must be a whole number of characters.";

export function draftOf(profile: AgentProfile): Draft {
  return { profile, memoryBudget: profile.memoryBudget === undefined ? "" : String(profile.memoryBudget) };
}

export function startProfile(agentId: string): Step<ProfileState, ProfileEffect> {
  return step({ agentId, draft: null, loadFailure: null, failure: null, saved: false, busy: false }, { kind: "load", agentId, revert: false });
}

// The whole edit, or null when the budget typed is not a whole number.
export function updateOf(agentId: string, draft: Draft): ProfileUpdate | null {
  const budget = draft.memoryBudget.trim();
  if (budget !== "" && !/^\d+$/.test(budget)) return null;
  const p = draft.profile;
  return {
    agentId,
    name: p.name,
    engine: p.engine,
    brief: p.brief,
    ...(p.avatar ? { avatar: p.avatar } : {}),
    ...(p.defaultMode ? { defaultMode: p.defaultMode } : {}),
    defaultPlan: p.defaultPlan,
    ...(p.defaultModel ? { defaultModel: p.defaultModel } : {}),
    defaultProviderOptions: p.defaultProviderOptions,
    ...(budget === "" ? {} : { memoryBudget: Number(budget) }),
    reflectionMode: p.reflectionMode,
    allowAgentScheduling: p.allowAgentScheduling,
    allowAgentMessaging: p.allowAgentMessaging,
    disabledPluginIDs: p.disabledPluginIDs,
  };
}

function save(state: ProfileState): Step<ProfileState, ProfileEffect> {
  if (state.draft === null) return step(state);
  const update = updateOf(state.agentId, state.draft);
  if (update === null) return step({ ...state, failure: { kind: "error", code: "invalid_request", message: kBadBudget } });
  return step({ ...state, busy: true }, { kind: "update", update });
}

export function reduceProfile(state: ProfileState, event: ProfileEvent): Step<ProfileState, ProfileEffect> {
  switch (event.kind) {
    case "loaded": {
      const { outcome, revert } = event;
      const next = { ...state, draft: outcome.ok ? draftOf(outcome.value) : state.draft, loadFailure: outcome.ok ? null : outcome.failure };
      return step(revert ? { ...next, failure: null } : next);
    }
    case "change":
      if (state.draft === null) return step(state);
      return step({ ...state, saved: false, draft: { ...state.draft, profile: { ...state.draft.profile, ...event.patch } } });
    case "budget":
      if (state.draft === null) return step(state);
      return step({ ...state, saved: false, draft: { ...state.draft, memoryBudget: event.text } });
    case "save":
      return save(state);
    case "answered": {
      const { outcome } = event;
      if (!outcome.ok) return step({ ...state, busy: false, failure: outcome.failure });
      return step({ ...state, busy: false, failure: null, saved: true, draft: draftOf(outcome.value) }, { kind: "saved", profile: outcome.value });
    }
    case "revert":
      return step(state, { kind: "load", agentId: state.agentId, revert: true });
  }
}
