// Push-to-talk dictation for a text field: hold the shortcut of Voice
// settings while the field has the focus, speak, let go; the text lands at
// the cursor. A small pill floats over the field meanwhile with the level,
// the phase, the time and a Stop; a failure stays in it as the take's
// sentence until the next take, Escape or a click on it.

import { useEffect, useMemo, useRef, useState } from "react";

import { type TakeView, DictationTake } from "./dictation_take";
import { chordOf, pressesChord, releasesChord } from "./dictation_shortcut";
import type { DictationApi, DictationShortcut, ShortcutChord } from "./voice_api";
import "./voice.css";

// The shortcut as last read, for every field of the window; Voice settings
// forget it when they save another.
let known: Promise<DictationShortcut> | null = null;
const listeners = new Set<(shortcut: DictationShortcut) => void>();

function readShortcut(api: DictationApi): Promise<DictationShortcut> {
  // Without readable settings (signed out, no service) the standard one
  // holds, until a field asks again; starting a take then says why it
  // cannot.
  known ??= api.settings().then((read) => {
    if (read.ok) return read.value.shortcut;
    known = null;
    return { kind: "standard" };
  });
  return known;
}

// The next field reads the settings again (another account signed in).
export function forgetShortcut() {
  known = null;
}

export function shortcutChanged(shortcut: DictationShortcut) {
  known = Promise.resolve(shortcut);
  for (const listener of listeners) listener(shortcut);
}

function useChord(api: DictationApi): ShortcutChord | null {
  const [shortcut, setShortcut] = useState<DictationShortcut | null>(null);
  useEffect(() => {
    let current = true;
    void readShortcut(api).then((read) => current && setShortcut(read));
    listeners.add(setShortcut);
    return () => {
      current = false;
      listeners.delete(setShortcut);
    };
  }, [api]);
  return shortcut === null ? null : chordOf(shortcut);
}

export interface Dictation {
  // For the element around the field (capture phase, so the field and a
  // terminal's own key handling never see the shortcut).
  keys: {
    onKeyDownCapture(event: React.KeyboardEvent): void;
    onKeyUpCapture(event: React.KeyboardEvent): void;
  };
  pill: React.ReactNode;
}

export function useDictation(api: DictationApi, onText: (text: string) => void): Dictation {
  const [view, setView] = useState<TakeView>({ phase: "idle" });
  const deliver = useRef(onText);
  deliver.current = onText;
  const take = useMemo(() => new DictationTake(api, setView, (text) => deliver.current(text)), [api]);
  const chord = useChord(api);

  useEffect(() => () => take.cancel(), [take]);
  // Focus gone from the window while held: the key up never comes.
  useEffect(() => {
    if (view.phase !== "starting" && view.phase !== "recording") return;
    const lost = () => void take.end();
    window.addEventListener("blur", lost);
    return () => window.removeEventListener("blur", lost);
  }, [take, view.phase]);

  const onKeyDownCapture = (event: React.KeyboardEvent) => {
    if (event.key === "Escape" && (take.active || view.phase === "error")) {
      event.preventDefault();
      event.stopPropagation();
      if (take.active) take.cancel();
      else take.dismiss();
      return;
    }
    if (chord === null || !pressesChord(event.nativeEvent, chord)) return;
    event.preventDefault();
    event.stopPropagation();
    if (!event.repeat) void take.begin();
  };
  const onKeyUpCapture = (event: React.KeyboardEvent) => {
    if (chord === null || !take.active || !releasesChord(event.nativeEvent, chord)) return;
    event.stopPropagation();
    void take.end();
  };
  const pill = <DictationPill view={view} onStop={() => void take.end()} onDismiss={() => take.dismiss()} />;
  return { keys: { onKeyDownCapture, onKeyUpCapture }, pill };
}

const kPhaseLabels = { starting: "Starting…", recording: "Recording", transcribing: "Transcribing…" } as const;

interface PillProps {
  view: TakeView;
  onStop(): void;
  onDismiss(): void;
}

export function DictationPill({ view, onStop, onDismiss }: PillProps) {
  if (view.phase === "idle") return null;
  if (view.phase === "error") {
    return (
      <p className="vz-dictation-pill vz-dictation-failed" role="alert" title="Click to dismiss" onClick={onDismiss}>
        {view.message}
      </p>
    );
  }
  const seconds = Math.floor(view.durationMs / 1000);
  return (
    <div className="vz-dictation-pill" role="status" aria-label="Dictation" data-phase={view.phase}>
      <LevelMeter level={view.phase === "recording" ? view.level : 0} />
      <span className="vz-dictation-phase">{view.stopping && view.phase !== "transcribing" ? "Finishing…" : kPhaseLabels[view.phase]}</span>
      {view.phase === "recording" ? <span className="vz-dictation-time">{`${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`}</span> : null}
      {view.phase !== "transcribing" ? (
        <button type="button" className="vz-dictation-stop" disabled={view.stopping} onMouseDown={(e) => e.preventDefault()} onClick={onStop}>
          Stop
        </button>
      ) : null}
    </div>
  );
}

export function LevelMeter({ level }: { level: number }) {
  const percent = Math.round(Math.min(1, Math.max(0, level)) * 100);
  return (
    <span className="vz-dictation-meter" role="meter" aria-label="Input level" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <span style={{ width: `${percent}%` }} />
    </span>
  );
}

