// The window's preferences while it runs, as the screens see them: the
// current values, a way to change them and whether the last save failed.

import type { Failure } from "../bridge/failure";
import type { ShellPreferences } from "./preferences";

export type PreferencesChange = Partial<Omit<ShellPreferences, "schemaVersion">>;

export interface ShellState {
  preferences: ShellPreferences;
  update(change: PreferencesChange): void;
  // Why the last save did not store the preferences; null once one did.
  saveFailure: Failure | null;
}
