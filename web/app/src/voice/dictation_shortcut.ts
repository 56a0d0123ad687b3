// The push-to-talk shortcut: the chord the user holds while speaking. The
// standard one is Ctrl+Shift+Space; Voice settings may turn it off or set a
// chord of their own. Keys are matched by their place on the keyboard
// (`code`) where the event carries it, so a layout that moves letters does
// not move the shortcut; the key's name stands in otherwise.

import type { KeyPress } from "../shared/shortcuts";
import type { DictationShortcut, ShortcutChord, ShortcutKey } from "./voice_api";

export const kStandardChord: ShortcutChord = { meta: false, control: true, alt: false, shift: true, key: "Space" };

export interface ChordKey extends KeyPress {
  code?: string;
}

export function chordOf(shortcut: DictationShortcut): ShortcutChord | null {
  if (shortcut.kind === "off") return null;
  return shortcut.kind === "custom" ? shortcut.chord : kStandardChord;
}

function keyOf(event: ChordKey): ShortcutKey | null {
  if (event.code === "Space" || event.key === " " || event.key === "Spacebar") return "Space";
  const fromCode = /^Key([A-Z])$/.exec(event.code ?? "")?.[1];
  if (fromCode !== undefined) return fromCode as ShortcutKey;
  return /^[a-zA-Z]$/.test(event.key) ? (event.key.toUpperCase() as ShortcutKey) : null;
}

// The chord is pressed: its key with exactly its modifiers.
export function pressesChord(event: ChordKey, chord: ShortcutChord): boolean {
  return (
    keyOf(event) === chord.key &&
    event.metaKey === chord.meta &&
    event.ctrlKey === chord.control &&
    event.altKey === chord.alt &&
    event.shiftKey === chord.shift
  );
}

// A key let go that ends the hold: the chord's key or one of its modifiers.
export function releasesChord(event: ChordKey, chord: ShortcutChord): boolean {
  if (keyOf(event) === chord.key) return true;
  switch (event.key) {
    case "Control":
      return chord.control;
    case "Shift":
      return chord.shift;
    case "Alt":
      return chord.alt;
    case "Meta":
    case "OS":
      return chord.meta;
    default:
      return false;
  }
}

export function chordLabel(chord: ShortcutChord): string {
  const parts = [chord.control && "Ctrl", chord.meta && "Super", chord.alt && "Alt", chord.shift && "Shift", chord.key];
  return parts.filter(Boolean).join("+");
}

// What the core accepts as a chord of its own: Ctrl or Super, and at least
// two modifiers in all.
export function chordAllowed(chord: ShortcutChord): boolean {
  const held = [chord.meta, chord.control, chord.alt, chord.shift].filter(Boolean).length;
  return (chord.meta || chord.control) && held >= 2;
}
