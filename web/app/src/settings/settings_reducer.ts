// The Settings page's own state and how each event moves it: the terminal
// profiles this machine can start (a stored one missing among them stays
// chosen), whether the last profile chosen was refused as invalid, and the
// crash-report choices with the failure of the last save. The panels with a
// store of their own (accounts, voice, updates and the rest) keep theirs.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { type TerminalPreference, terminalPreferenceIsValid } from "../shell/preferences";
import type { TelemetryPreferences } from "./telemetry";

export type Loaded<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed"; failure: Failure };

export interface SettingsState {
  profiles: Loaded<TerminalPreference[]>;
  invalidProfile: boolean;
  telemetry: Loaded<TelemetryPreferences>;
  telemetryFailure: Failure | null;
}

export type SettingsEvent =
  | { kind: "profilesListed"; outcome: Outcome<TerminalPreference[]> }
  | { kind: "profileChosen"; profile: TerminalPreference }
  | { kind: "telemetryRead"; outcome: Outcome<TelemetryPreferences> }
  | { kind: "telemetryChanged"; preferences: TelemetryPreferences }
  | { kind: "telemetrySaved"; outcome: Outcome<TelemetryPreferences> };

export type SettingsEffect =
  | { kind: "listProfiles" }
  | { kind: "readTelemetry" }
  // The shell's stored preference, applied and saved by the shell.
  | { kind: "useProfile"; profile: TerminalPreference }
  | { kind: "saveTelemetry"; preferences: TelemetryPreferences };

const loaded = <T,>(outcome: Outcome<T>): Loaded<T> =>
  outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", failure: outcome.failure };

export function startSettings(): Step<SettingsState, SettingsEffect> {
  return step(
    { profiles: { state: "loading" }, invalidProfile: false, telemetry: { state: "loading" }, telemetryFailure: null },
    { kind: "listProfiles" },
    { kind: "readTelemetry" },
  );
}

export function reduceSettings(state: SettingsState, event: SettingsEvent): Step<SettingsState, SettingsEffect> {
  switch (event.kind) {
    case "profilesListed":
      return step({ ...state, profiles: loaded(event.outcome) });
    case "profileChosen": {
      const valid = terminalPreferenceIsValid(event.profile);
      const next = { ...state, invalidProfile: !valid };
      return valid ? step(next, { kind: "useProfile", profile: event.profile }) : step(next);
    }
    case "telemetryRead":
      return step({ ...state, telemetry: loaded(event.outcome) });
    case "telemetryChanged":
      return step(state, { kind: "saveTelemetry", preferences: event.preferences });
    case "telemetrySaved": {
      const { outcome } = event;
      return step({ ...state, telemetryFailure: outcome.ok ? null : outcome.failure, telemetry: outcome.ok ? loaded(outcome) : state.telemetry });
    }
  }
}
