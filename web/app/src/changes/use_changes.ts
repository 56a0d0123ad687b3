// The changes pane's state: the view the core last answered, whether a read
// or a write is out, and the failure of the last call beside the control
// that made it. The view is read when the pane opens, when the window gets
// the focus back, and soon after word that the work tree changed: from the
// core's watch of it, and from the window (a Files save, a command that
// ended in one of the workspace's terminals, a chat turn or task run that
// ended there). Word that comes in a burst makes one read, which runs
// quietly: it shows no progress and holds no control back; none runs while
// the window is hidden (the pane itself shows only while it is mounted). A
// write's reply replaces the view, and an answer never replaces one from a
// call sent after it. One call of the user's at a time: a second press while
// one is out is ignored, so nothing is sent twice.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { markAnswer } from "../shared/paint_mark";
import { holdWarmups } from "../shared/warmup_hold";
import { onWorkTreeTouched } from "../shell/work_tree_signals";
import { ChangesCommands, type ChangesView, isBusy, kBusyRetryMs } from "./changes_api";

// From a read's answer to the frame that shows it.
export const kPaintMeasure = "vz.changes.first-paint";

// How long word of a change waits for more before the view is read: an
// agent writes several files at once, a save renames its temporary file.
export const kSettleMs = 250;
// After a failed wait for the work tree, how long before the next.
export const kWatchRetryMs = 5000;

export const kRunCompleted = "task-execution-completed";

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
  // Every call is numbered as it is sent; the view shown is the answer of
  // the call numbered `shown`.
  const sent = useRef(0);
  const shown = useRef(0);
  // A read asked for by word of a change, waiting for the call out or for
  // the window to show; and whether one such read is out.
  const wanted = useRef(false);
  const quiet = useRef(false);
  const readWanted = useRef<() => void>(() => {});

  // Shows the view the call numbered `call` answered, unless a later call's
  // answer is shown already.
  const show = useCallback((call: number, next: ChangesView) => {
    if (call < shown.current) return;
    shown.current = call;
    setView(next);
    setStale(null);
  }, []);

  const run = useCallback(async (control: Control, label: string, send: () => Promise<Outcome<ChangesView>>) => {
    if (out.current) return null;
    out.current = true;
    const call = ++sent.current;
    setRunning({ control, label, sinceMs: Date.now() });
    try {
      return { call, outcome: await send() };
    } finally {
      out.current = false;
      if (mounted.current) setRunning(null);
      readWanted.current();
    }
  }, []);

  // The other screens' warm-ups wait from the read until its answer is drawn.
  const read = useCallback(async () => {
    const drawn = holdWarmups();
    try {
      const ran = await run("read", "Reading changes…", () => commands.read());
      if (ran === null || !mounted.current) return;
      const { call, outcome } = ran;
      if (outcome.ok) {
        markAnswer(kPaintMeasure);
        show(call, outcome.value);
      } else if (call >= shown.current) {
        setStale(outcome.failure.message);
      }
    } finally {
      drawn();
    }
  }, [commands, run, show]);

  // A read of its own while another git call of the workspace runs is
  // refused as busy: it is asked for again a little later.
  const readQuietly = useCallback(async () => {
    quiet.current = true;
    const call = ++sent.current;
    try {
      const outcome = await commands.read();
      if (!mounted.current) return;
      if (outcome.ok) show(call, outcome.value);
      else if (isBusy(outcome.failure)) {
        setTimeout(() => {
          wanted.current = true;
          readWanted.current();
        }, kBusyRetryMs);
      } else if (call >= shown.current) setStale(outcome.failure.message);
    } finally {
      quiet.current = false;
      readWanted.current();
    }
  }, [commands, show]);

  readWanted.current = () => {
    if (!wanted.current || out.current || quiet.current || !mounted.current || document.hidden) return;
    wanted.current = false;
    void readQuietly();
  };

  const write = useCallback(
    async (control: Control, label: string, send: () => Promise<Outcome<ChangesView>>) => {
      const ran = await run(control, label, send);
      if (ran === null || !mounted.current) return false;
      const { call, outcome } = ran;
      if (!outcome.ok) {
        setFailure({ control, message: outcome.failure.message });
        return false;
      }
      setFailure(null);
      show(call, outcome.value);
      return true;
    },
    [run, show],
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

  useChangeWord(client, commands, workspaceId, () => {
    wanted.current = true;
    readWanted.current();
  });

  return { view, stale, running, failure, commands, read, write, clearFailure: () => setFailure(null) };
}

// Calls `changed` a moment after each burst of word that the workspace's
// work tree changed, while the pane is mounted.
function useChangeWord(client: CommandClient, commands: ChangesCommands, workspaceId: string, changed: () => void) {
  const latest = useRef(changed);
  latest.current = changed;
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const soon = () => {
      if (!live || timer !== undefined) return;
      timer = setTimeout(() => {
        timer = undefined;
        if (live) latest.current();
      }, kSettleMs);
    };
    const showing = () => !document.hidden && soon();
    document.addEventListener("visibilitychange", showing);
    const stopWord = onWorkTreeTouched((touched) => touched === workspaceId && soon());
    let stopRuns: (() => Promise<void>) | null = null;
    void client
      .listen(kRunCompleted, (payload) => {
        const run = payload as { workspace?: unknown; sourceWorkspace?: unknown } | null;
        if (run?.workspace === workspaceId || run?.sourceWorkspace === workspaceId) soon();
      })
      .then((unlisten) => (live ? (stopRuns = unlisten) : void unlisten()))
      .catch(() => {});
    void followWatch(commands, () => live, soon);
    return () => {
      live = false;
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", showing);
      stopWord();
      void stopRuns?.();
    };
  }, [client, commands, workspaceId]);
}

// Waits on the core's watch of the work tree while `live`, calling
// `changed` for each generation past the first. A tree the core does not
// watch ends the loop; a failed wait is tried again a while later.
async function followWatch(commands: ChangesCommands, live: () => boolean, changed: () => void) {
  let seen = 0;
  while (live()) {
    const outcome = await commands.waitForChange(seen);
    if (!live()) return;
    if (!outcome.ok) {
      await new Promise((done) => setTimeout(done, kWatchRetryMs));
      continue;
    }
    const { generation, watching } = outcome.value;
    if (seen !== 0 && generation !== seen) changed();
    seen = generation;
    if (!watching) return;
  }
}
