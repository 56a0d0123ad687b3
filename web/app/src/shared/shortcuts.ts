// The window's keyboard shortcuts. Ctrl stands for Command where a keyboard
// has one. Closing takes Shift as well, because Ctrl+W belongs to the shells
// in the terminal panes.

export type ShortcutAction = "zoomIn" | "zoomOut" | "zoomReset" | "settings" | "close";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function shortcutOf(press: KeyPress): ShortcutAction | null {
  if (!(press.ctrlKey || press.metaKey) || press.altKey) return null;
  switch (press.key) {
    case "=":
    case "+":
      return "zoomIn";
    case "-":
    case "_":
      return "zoomOut";
    case "0":
      return press.shiftKey ? null : "zoomReset";
    case ",":
      return press.shiftKey ? null : "settings";
    case "W":
    case "w":
      return press.shiftKey ? "close" : null;
    default:
      return null;
  }
}

export const kZoomStepPercent = 10;
