// The terminal profiles this machine can start, as the core lists them, and
// how the settings screen names them.

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import type { TerminalPreference } from "../shell/preferences";

export function listTerminalProfiles(client: CommandClient): Promise<Outcome<TerminalPreference[]>> {
  return client
    .call("list_terminal_profiles")
    .then((outcome) => (outcome.ok ? { ok: true, value: outcome.value.profiles } : outcome));
}

export function sameProfile(a: TerminalPreference, b: TerminalPreference): boolean {
  return a.kind === b.kind && (a.kind !== "wsl" || (b.kind === "wsl" && a.distribution === b.distribution));
}

export function profileLabel(profile: TerminalPreference): string {
  switch (profile.kind) {
    case "default":
      return "The system's default shell";
    case "powerShell":
      return "PowerShell";
    case "commandPrompt":
      return "Command Prompt";
    case "wsl":
      return `WSL: ${profile.distribution}`;
  }
}

// A stable key for a profile, for React and the radio's value.
export function profileKey(profile: TerminalPreference): string {
  return profile.kind === "wsl" ? `wsl:${profile.distribution}` : profile.kind;
}
