import { defaultPreferences } from "../src/shell/preferences";

// The core's answer to the window's first `bootstrap`: a fresh profile with
// nothing stored, changed by `overrides`.
export function firstScreen(overrides: Record<string, unknown> = {}) {
  return {
    schemaVersion: 1,
    preferences: defaultPreferences,
    agents: [],
    workspaces: [],
    recoveryNotices: [],
    persistenceReadOnly: false,
    browserDocumentToken: "5d4f7a3e-4c1b-4f43-9e0e-3f1b2c3d4e5f",
    ...overrides,
  };
}
