// What the board screen holds (board_reducer.ts), followed through the
// core's run events (never by polling), and the calls its panels make: a
// change is settled by its answer, the board read again as the reducer says
// before the change's caller goes on.

import { records } from "@vz/commands";
import { useCallback, useEffect, useMemo, useRef } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type Runner, useMachine } from "../shared/screen_machine";
import { type BoardApi, boardApi } from "./board_api";
import { type BoardEffect, type BoardEvent, type Refusal, reduceBoard, startBoard } from "./board_reducer";
import type { RunSnapshot } from "./board_view";

export type { Refusal, Side } from "./board_reducer";

export const kRunsChanged = "task-execution-changed";
export const kRunCompleted = "task-execution-completed";

function useEvent(client: CommandClient, event: string, heard: (payload: unknown) => void) {
  const latest = useRef(heard);
  latest.current = heard;
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let current = true;
    void client
      .listen(event, (payload) => latest.current(payload))
      .then((unlisten) => (current ? (stop = unlisten) : void unlisten()));
    return () => {
      current = false;
      void stop?.();
    };
  }, [client, event]);
}

// A payload read with the contract's own check, or null when it does not fit.
function checked<T>(check: (value: unknown) => T, payload: unknown): T | null {
  try {
    return check(payload);
  } catch {
    return null;
  }
}

interface BoardRunner extends Runner<BoardEffect, BoardEvent> {
  // Settles once the reads asked for so far are answered.
  idle(): Promise<void>;
}

function boardRunner(api: BoardApi, show: (taskId: string | null) => void): BoardRunner {
  let reads = Promise.resolve();
  let first = true;
  // Reads run side by side (a change's and an event's, say). One answered
  // after a later one was taken is dropped: its older board would take a
  // task just made off the screen, and with it the open detail and what was
  // typed there.
  let asked = 0;
  let taken = 0;
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "read": {
          const number = ++asked;
          const read = (first ? api.firstBoard() : api.board()).then((outcome) => {
            if (number < taken) return;
            taken = number;
            dispatch({ kind: "read", outcome });
          });
          first = false;
          reads = Promise.all([reads, read]).then(() => {});
          return;
        }
        case "readRuns":
          void api.runs().then((outcome) => dispatch({ kind: "runsRead", outcome }));
          return;
        case "show":
          show(effect.taskId);
      }
    },
    idle: () => reads,
  };
}

export function useBoard(client: CommandClient, opened: () => string | null, show: (taskId: string | null) => void) {
  const api: BoardApi = useMemo(() => boardApi(client), [client]);
  const start = useCallback(() => startBoard(opened()), [opened]);
  const [state, dispatch, runner] = useMachine(reduceBoard, start, () => boardRunner(api, show));

  useEvent(client, kRunsChanged, (payload) => dispatch({ kind: "runsChanged", snapshot: checked(records.TaskExecutionSnapshot, payload) }));
  useEvent(client, kRunCompleted, (payload) => dispatch({ kind: "runCompleted", run: checked(records.TaskExecution, payload) }));

  const settled = useCallback(async () => runner()?.idle(), [runner]);
  const reload = useCallback(async () => {
    dispatch({ kind: "reload" });
    await settled();
  }, [dispatch, settled]);
  // Settles a change: its refusal shown, the board read again as the
  // reducer says; answers whether the change went through.
  const settle = useCallback(
    async <T,>(at: string, outcome: Outcome<T>): Promise<boolean> => {
      dispatch({ kind: "settled", at, outcome });
      await settled();
      return outcome.ok;
    },
    [dispatch, settled],
  );
  // A run command's answer: the runs it reports, or its sentence.
  const settleRuns = useCallback(
    async (at: string, outcome: Outcome<RunSnapshot>) => dispatch({ kind: "runsSettled", at, outcome }),
    [dispatch],
  );
  const setRefusal = useCallback((refusal: Refusal | null) => dispatch({ kind: "refused", refusal }), [dispatch]);
  return { ...state, api, dispatch, setRefusal, reload, settle, settleRuns };
}

export type BoardState = ReturnType<typeof useBoard>;
