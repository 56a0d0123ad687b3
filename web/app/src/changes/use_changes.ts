// The changes pane's state: the view the core last answered, whether a read
// or a write is out, and the failure of the last call beside the control
// that made it. The view is read when the pane opens and when the window
// gets the focus back; a write's reply replaces it. One call at a time: a
// second press while one is out is ignored, so nothing is sent twice.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { markAnswer } from "../shared/paint_mark";
import { holdWarmups } from "../shared/warmup_hold";
import { ChangesCommands, type ChangesView } from "./changes_api";

// From a read's answer to the frame that shows it.
export const kPaintMeasure = "vz.changes.first-paint";

// The controls a failure shows beside.
export type Control = "read" | "files" | "commit" | "remote";

export interface Running {
  control: Control;
  label: string;
  sinceMs: number;
}

export interface ChangesState {
  view: ChangesView | null;
  // Set when the last read failed: the view shown is the one before it.
  stale: string | null;
  running: Running | null;
  failure: { control: Control; message: string } | null;
  commands: ChangesCommands;
  read(): Promise<void>;
  write(control: Control, label: string, send: () => Promise<Outcome<ChangesView>>): Promise<boolean>;
  clearFailure(): void;
}

export function useChanges(client: CommandClient, workspaceId: string): ChangesState {
  const commands = useMemo(() => new ChangesCommands(client, workspaceId), [client, workspaceId]);
  const [view, setView] = useState<ChangesView | null>(null);
  const [stale, setStale] = useState<string | null>(null);
  const [running, setRunning] = useState<Running | null>(null);
  const [failure, setFailure] = useState<ChangesState["failure"]>(null);
  const out = useRef(false);
  const mounted = useRef(true);

  const run = useCallback(async (control: Control, label: string, send: () => Promise<Outcome<ChangesView>>) => {
    if (out.current) return null;
    out.current = true;
    setRunning({ control, label, sinceMs: Date.now() });
    try {
      return await send();
    } finally {
      out.current = false;
      if (mounted.current) setRunning(null);
    }
  }, []);

  // The other screens' warm-ups wait from the read until its answer is drawn.
  const read = useCallback(async () => {
    const drawn = holdWarmups();
    try {
      const outcome = await run("read", "Reading changes…", () => commands.read());
      if (outcome === null || !mounted.current) return;
      if (outcome.ok) {
        markAnswer(kPaintMeasure);
        setView(outcome.value);
        setStale(null);
      } else {
        setStale(outcome.failure.message);
      }
    } finally {
      drawn();
    }
  }, [commands, run]);

  const write = useCallback(
    async (control: Control, label: string, send: () => Promise<Outcome<ChangesView>>) => {
      const outcome = await run(control, label, send);
      if (outcome === null || !mounted.current) return false;
      if (!outcome.ok) {
        setFailure({ control, message: outcome.failure.message });
        return false;
      }
      setFailure(null);
      setView(outcome.value);
      setStale(null);
      return true;
    },
    [run],
  );

  useEffect(() => {
    mounted.current = true;
    void read();
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    return () => {
      mounted.current = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [read]);

  return { view, stale, running, failure, commands, read, write, clearFailure: () => setFailure(null) };
}
