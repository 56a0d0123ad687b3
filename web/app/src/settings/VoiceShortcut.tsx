// The push-to-talk shortcut of Voice settings: the standard chord, none, or
// a chord of the user's own. A chord of one's own needs Ctrl or Super and
// two modifiers at least; one that lacks them is not saved, and the line
// under it says why.

import { useState } from "react";

import { chordAllowed, chordLabel, kStandardChord } from "../voice/dictation_shortcut";
import { type DictationShortcut, type ShortcutChord, type ShortcutKey, kShortcutKeys } from "../voice/voice_api";

const kFirstCustom: ShortcutChord = { meta: false, control: true, alt: true, shift: false, key: "Space" };
const kModifiers = [
  ["control", "Ctrl"],
  ["meta", "Super"],
  ["alt", "Alt"],
  ["shift", "Shift"],
] as const;

interface Props {
  shortcut: DictationShortcut;
  onChange(shortcut: DictationShortcut): void;
}

export function ShortcutChoice({ shortcut, onChange }: Props) {
  // A chord being edited that cannot be saved yet stays on the screen.
  const [draft, setDraft] = useState<ShortcutChord | null>(null);
  const chord = draft ?? (shortcut.kind === "custom" ? shortcut.chord : null);
  const kind = draft !== null ? "custom" : shortcut.kind;
  const choose = (next: string) => {
    setDraft(null);
    if (next === "custom") onChange({ kind: "custom", chord: chord ?? kFirstCustom });
    else onChange({ kind: next as "standard" | "off" });
  };
  const edit = (next: ShortcutChord) => {
    if (!chordAllowed(next)) return setDraft(next);
    setDraft(null);
    onChange({ kind: "custom", chord: next });
  };
  return (
    <div className="vz-voice-shortcut">
      <label className="vz-row">
        Dictation shortcut (hold while speaking)
        <select value={kind} onChange={(e) => choose(e.target.value)}>
          <option value="standard">{`Standard (${chordLabel(kStandardChord)})`}</option>
          <option value="custom">A chord of my own</option>
          <option value="off">Off</option>
        </select>
      </label>
      {kind === "custom" && chord !== null ? (
        <div className="vz-row" role="group" aria-label="Shortcut chord">
          {kModifiers.map(([name, label]) => (
            <label key={name} className="vz-check">
              <input type="checkbox" checked={chord[name]} onChange={(e) => edit({ ...chord, [name]: e.target.checked })} />
              {label}
            </label>
          ))}
          <select aria-label="Shortcut key" value={chord.key} onChange={(e) => edit({ ...chord, key: e.target.value as ShortcutKey })}>
            {kShortcutKeys.map((key) => (
              <option key={key} value={key}>
                {key}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      {draft !== null ? <p className="vz-hint">Hold Ctrl or Super and at least one more modifier with the key.</p> : null}
    </div>
  );
}
