// The main window's preferences as the core keeps them (the JSON form that
// `bootstrap` answers and `save_shell_state` stores), with the checks that
// read them from a reply.

import { type Checked, boolean, integer, isNull, nullable, object, oneOf, string, tagged } from "../bridge/check";

export const workModes = ["agent", "code", "chat"] as const;
export const appearances = ["dark", "light"] as const;
export const darkThemes = ["velmora-dark", "tokyo-night", "catppuccin-mocha", "nord", "dracula"] as const;
export const lightThemes = ["velmora-light", "catppuccin-latte", "solarized-light", "github-light"] as const;
export const quitBehaviors = ["keepSessionsRunning", "endSessions"] as const;
export const destinations = ["tickets", "routines", "plugins", "skills"] as const;

export type WorkMode = (typeof workModes)[number];
export type Appearance = (typeof appearances)[number];
export type DarkTheme = (typeof darkThemes)[number];
export type LightTheme = (typeof lightThemes)[number];
export type PaletteId = DarkTheme | LightTheme;
export type QuitBehavior = (typeof quitBehaviors)[number];
export type Destination = (typeof destinations)[number];

export const kMinZoomPercent = 60;
export const kMaxZoomPercent = 200;

const kindOnly = object({ kind: string });

export const appRoute = tagged("kind", {
  agent: kindOnly,
  workspace: kindOnly,
  chat: kindOnly,
  destination: object({ kind: string, destination: oneOf(destinations) }),
});

export const terminalPreference = tagged("kind", {
  default: kindOnly,
  powerShell: kindOnly,
  commandPrompt: kindOnly,
  wsl: object({ kind: string, distribution: string }),
});

export type AppRoute =
  | { kind: "agent" }
  | { kind: "workspace" }
  | { kind: "chat" }
  | { kind: "destination"; destination: Destination };

export type TerminalPreference =
  | { kind: "default" }
  | { kind: "powerShell" }
  | { kind: "commandPrompt" }
  | { kind: "wsl"; distribution: string };

const usageMeter = object({ showPlanUsage: boolean, showPaneContext: boolean });

const shellPreferencesShape = object({
  schemaVersion: integer(0, 65535),
  workMode: oneOf(workModes),
  route: appRoute,
  selectedWorkspaceId: nullable(string),
  selectedAgentId: nullable(string),
  sidebarVisible: boolean,
  appearance: oneOf(appearances),
  zoomPercent: integer(0, 65535),
  terminalPreference: terminalPreference,
  usageMeter,
  darkTheme: oneOf(darkThemes),
  lightTheme: oneOf(lightThemes),
  quitBehavior: oneOf(quitBehaviors),
});

export type ShellPreferences = Omit<Checked<typeof shellPreferencesShape>, "route" | "terminalPreference"> & {
  route: AppRoute;
  terminalPreference: TerminalPreference;
};

export function shellPreferences(value: unknown, path = "$"): ShellPreferences {
  return shellPreferencesShape(value, path) as ShellPreferences;
}

export const defaultPreferences: ShellPreferences = {
  schemaVersion: 1,
  workMode: "agent",
  route: { kind: "agent" },
  selectedWorkspaceId: null,
  selectedAgentId: null,
  sidebarVisible: true,
  appearance: "dark",
  zoomPercent: 100,
  terminalPreference: { kind: "default" },
  usageMeter: { showPlanUsage: true, showPaneContext: true },
  darkTheme: "velmora-dark",
  lightTheme: "velmora-light",
  quitBehavior: "keepSessionsRunning",
};

export function paletteOf(preferences: Pick<ShellPreferences, "appearance" | "darkTheme" | "lightTheme">): PaletteId {
  return preferences.appearance === "dark" ? preferences.darkTheme : preferences.lightTheme;
}

// The route a work mode opens on.
export function routeFor(mode: WorkMode): AppRoute {
  return mode === "code" ? { kind: "workspace" } : { kind: mode };
}

// The rule the core applies to a terminal preference: a WSL distribution is
// 1 to 256 bytes of UTF-8, does not begin with "-" and holds no control
// character.
export function terminalPreferenceIsValid(preference: TerminalPreference): boolean {
  if (preference.kind !== "wsl") return true;
  const name = preference.distribution;
  const bytes = new TextEncoder().encode(name).length;
  return bytes >= 1 && bytes <= 256 && !name.startsWith("-") && !/[\u0000-\u001f\u007f-\u009f]/u.test(name);
}

export const nullReply = isNull;
