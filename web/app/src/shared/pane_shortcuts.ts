// The workspace's keyboard shortcuts. They all take Ctrl+Shift, so the plain
// Ctrl keys stay with the shells in the panes.

import type { KeyPress } from "./shortcuts";

export type PaneAction = "splitRight" | "splitDown" | "closePane" | "newTab" | "nextPane" | "previousPane";

export function paneShortcutOf(press: KeyPress): PaneAction | null {
  if (!(press.ctrlKey || press.metaKey) || !press.shiftKey || press.altKey) return null;
  switch (press.key.toLowerCase()) {
    case "e":
      return "splitRight";
    case "o":
      return "splitDown";
    case "x":
      return "closePane";
    case "t":
      return "newTab";
    case "]":
    case "}":
      return "nextPane";
    case "[":
    case "{":
      return "previousPane";
    default:
      return null;
  }
}
