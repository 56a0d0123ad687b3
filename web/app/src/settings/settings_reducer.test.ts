import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import type { TerminalPreference } from "../shell/preferences";
import { type SettingsEffect, type SettingsEvent, type SettingsState, reduceSettings, startSettings } from "./settings_reducer";
import type { TelemetryPreferences } from "./telemetry";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (kind: "error" | "unavailable", message: string): Outcome<never> => ({ ok: false, failure: { kind, code: "x", message } as Failure });
const wsl = (distribution: string): TerminalPreference => ({ kind: "wsl", distribution });
const telemetry = (diagnostics: boolean) => ({ diagnostics, analytics: false }) as TelemetryPreferences;

interface Case {
  name: string;
  events: SettingsEvent[];
  state: Partial<SettingsState>;
  effects: SettingsEffect[];
}

const cases: Case[] = [
  {
    name: "the profiles and the crash-report choices read in are shown, or why not",
    events: [
      { kind: "profilesListed", outcome: ok([{ kind: "default" }, wsl("Debian")]) },
      { kind: "telemetryRead", outcome: failed("unavailable", "This build keeps no crash-report choices.") },
    ],
    state: {
      profiles: { state: "ready", value: [{ kind: "default" }, wsl("Debian")] },
      telemetry: { state: "failed", failure: { kind: "unavailable", code: "x", message: "This build keeps no crash-report choices." } as Failure },
    },
    effects: [],
  },
  {
    name: "a valid profile chosen goes to the shell; an invalid one is refused and said",
    events: [
      { kind: "profileChosen", profile: wsl("Debian") },
      { kind: "profileChosen", profile: wsl("-rm") },
    ],
    state: { invalidProfile: true },
    effects: [{ kind: "useProfile", profile: wsl("Debian") }],
  },
  {
    name: "a valid choice after an invalid one clears the refusal",
    events: [
      { kind: "profileChosen", profile: wsl("") },
      { kind: "profileChosen", profile: { kind: "default" } },
    ],
    state: { invalidProfile: false },
    effects: [{ kind: "useProfile", profile: { kind: "default" } }],
  },
  {
    name: "a crash-report change is saved and shows as answered; a refused save keeps the choices and says why",
    events: [
      { kind: "telemetryRead", outcome: ok(telemetry(false)) },
      { kind: "telemetryChanged", preferences: telemetry(true) },
      { kind: "telemetrySaved", outcome: ok(telemetry(true)) },
      { kind: "telemetryChanged", preferences: telemetry(false) },
      { kind: "telemetrySaved", outcome: failed("error", "The choices could not be saved.") },
    ],
    state: {
      telemetry: { state: "ready", value: telemetry(true) },
      telemetryFailure: { kind: "error", code: "x", message: "The choices could not be saved." } as Failure,
    },
    effects: [
      { kind: "saveTelemetry", preferences: telemetry(true) },
      { kind: "saveTelemetry", preferences: telemetry(false) },
    ],
  },
];

describe("the settings page's reducer", () => {
  it("starts loading the profiles and the crash-report choices", () => {
    expect(startSettings().effects).toEqual([{ kind: "listProfiles" }, { kind: "readTelemetry" }]);
  });

  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceSettings, startSettings().state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
