// What the boot frame already knows of the user's choices: the appearance
// and palette the preseed script painted from local storage. Used when the
// stored preferences cannot be loaded, so the window keeps the look it
// started with.

import {
  type DarkTheme,
  type LightTheme,
  type ShellPreferences,
  darkThemes,
  defaultPreferences,
  lightThemes,
} from "./preferences";

export function preferencesFromBootFrame(root = document.documentElement): ShellPreferences {
  const appearance = root.dataset.theme === "light" ? "light" : "dark";
  const palette = root.dataset.palette ?? "";
  const preferences = { ...defaultPreferences, appearance } as ShellPreferences;
  if ((darkThemes as readonly string[]).includes(palette)) preferences.darkTheme = palette as DarkTheme;
  if ((lightThemes as readonly string[]).includes(palette)) preferences.lightTheme = palette as LightTheme;
  return preferences;
}
