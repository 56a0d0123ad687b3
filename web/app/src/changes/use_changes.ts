// The changes pane's machine (changes_reducer.ts) with the runner that calls
// the core for it, keeps its timers and hears what it follows: the window's
// focus and visibility, word of the work tree from the window and the core's
// watch, and the task runs that end.

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { markAnswer } from "../shared/paint_mark";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { holdWarmups } from "../shared/warmup_hold";
import { onWorkTreeTouched } from "../shell/work_tree_signals";
import { type ChangedFile, ChangesCommands, type ChangesView, type FileDiff, kBusyRetryMs } from "./changes_api";
import { type ChangesEffect, type ChangesEvent, type ChangesState, type Write, reduceChanges, startChanges } from "./changes_reducer";

// From a read's answer to the frame that shows it.
export const kPaintMeasure = "vz.changes.first-paint";

// How long word of a change waits for more before the view is read: an
// agent writes several files at once, a save renames its temporary file.
export const kSettleMs = 250;
// After a failed wait for the work tree, how long before the next.
export const kWatchRetryMs = 5000;

export const kRunCompleted = "task-execution-completed";

function sent(commands: ChangesCommands, write: Write): Promise<Outcome<ChangesView>> {
  switch (write.kind) {
    case "stage":
      return commands.stage(write.paths);
    case "unstage":
      return commands.unstage(write.paths);
    case "discard":
      return commands.discard(write.paths);
    case "stageAll":
      return commands.stageAll();
    case "commit":
      return commands.commit(write.message, write.stageAll);
    case "pull":
      return commands.pull();
    case "push":
      return commands.push();
  }
}

function changesRunner(client: CommandClient, workspaceId: string): Runner<ChangesEffect, ChangesEvent> {
  const commands = new ChangesCommands(client, workspaceId);
  let live = true;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const stops: (() => void)[] = [];
  const later = (ms: number, event: () => ChangesEvent, dispatch: Dispatch<ChangesEvent>) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      dispatch(event());
    }, ms);
    timers.add(timer);
  };
  const follow = (dispatch: Dispatch<ChangesEvent>) => {
    const focused = () => dispatch({ kind: "refresh" });
    const visibility = () => dispatch({ kind: "visibility", hidden: document.hidden });
    window.addEventListener("focus", focused);
    document.addEventListener("visibilitychange", visibility);
    stops.push(() => {
      window.removeEventListener("focus", focused);
      document.removeEventListener("visibilitychange", visibility);
    });
    stops.push(onWorkTreeTouched((touched) => dispatch({ kind: "touched", workspaceId: touched })));
    void client
      .listen(kRunCompleted, (payload) => dispatch({ kind: "runCompleted", payload }))
      .then((unlisten) => (live ? stops.push(() => void unlisten()) : void unlisten()))
      .catch(() => {});
  };
  const readConflicts = async (files: ChangedFile[], dispatch: Dispatch<ChangesEvent>) => {
    const diffs: Outcome<FileDiff>[] = [];
    for (const file of files) diffs.push(await commands.diff(file));
    dispatch({ kind: "conflictsRead", files, diffs });
  };
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "follow":
          return follow(dispatch);
        case "read": {
          const { call } = effect;
          const drawn = holdWarmups();
          void commands
            .read()
            .then((outcome) => {
              if (live && outcome.ok) markAnswer(kPaintMeasure);
              dispatch({ kind: "read", call, outcome });
            })
            .finally(drawn);
          return;
        }
        case "readQuietly": {
          const { call } = effect;
          void commands.read().then((outcome) => dispatch({ kind: "quietRead", call, outcome }));
          return;
        }
        case "write": {
          const { call, write } = effect;
          void sent(commands, write).then((outcome) => dispatch({ kind: "written", call, write, outcome }));
          return;
        }
        case "readDiff": {
          const { number, file } = effect;
          void commands.diff(file).then((outcome) => dispatch({ kind: "diffRead", number, file, outcome }));
          return;
        }
        case "readConflicts":
          void readConflicts(effect.files, dispatch);
          return;
        case "settle":
          return later(kSettleMs, () => ({ kind: "settled", hidden: document.hidden }), dispatch);
        case "retryLater":
          return later(kBusyRetryMs, () => ({ kind: "retry", hidden: document.hidden }), dispatch);
        case "wait":
          void commands.waitForChange(effect.generation).then((outcome) => dispatch({ kind: "watched", outcome }));
          return;
        case "waitLater":
          return later(kWatchRetryMs, () => ({ kind: "watchAgain" }), dispatch);
      }
    },
    stop() {
      live = false;
      for (const timer of timers) clearTimeout(timer);
      for (const stop of stops) stop();
    },
  };
}

export function useChanges(client: CommandClient, workspaceId: string): [ChangesState, Dispatch<ChangesEvent>] {
  const [state, dispatch] = useMachine(reduceChanges, () => startChanges(workspaceId), () => changesRunner(client, workspaceId));
  return [state, dispatch];
}
