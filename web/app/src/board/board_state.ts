// What the board screen holds: the board and the runs as last read, the
// sentence of the last refusal, and a short notice when a run ends. It
// follows the runs through the core's events (the board is read again on
// each, since a run moves its task and subtasks), never by polling.

import { records } from "@vz/commands";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { type BoardApi, boardApi, kStaleCodes } from "./board_api";
import type { Board, RunSnapshot } from "./board_view";

export const kRunsChanged = "task-execution-changed";
export const kRunCompleted = "task-execution-completed";

export interface Refusal {
  // What it was for: a task id, "board", "connections" or "run".
  at: string;
  message: string;
}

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

export function useBoard(client: CommandClient) {
  const api: BoardApi = useMemo(() => boardApi(client), [client]);
  const [board, setBoard] = useState<Board | null>(null);
  const [runs, setRuns] = useState<RunSnapshot | null>(null);
  const [loadFailure, setLoadFailure] = useState<Failure | null>(null);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const reload = useCallback(async () => {
    const read = await api.board();
    if (read.ok) setBoard(read.value);
    setLoadFailure(read.ok ? null : read.failure);
  }, [api]);
  useEffect(() => {
    void reload();
    void api.runs().then((read) => read.ok && setRuns(read.value));
  }, [api, reload]);

  useEvent(client, kRunsChanged, (payload) => {
    const snapshot = checked(records.TaskExecutionSnapshot, payload);
    if (snapshot !== null) setRuns(snapshot);
    void reload();
  });
  useEvent(client, kRunCompleted, (payload) => {
    const run = checked(records.TaskExecution, payload);
    if (run !== null) setNotice(`${run.taskId} finished: ${run.title}`);
  });

  // Settles a change: the board read again either way (a conflict shows the
  // store's sentence over the task as it now stands).
  const settle = useCallback(
    async <T,>(at: string, outcome: Outcome<T>): Promise<boolean> => {
      setRefusal(outcome.ok ? null : { at, message: outcome.failure.message });
      if (outcome.ok || (outcome.failure.kind === "error" && kStaleCodes.has(outcome.failure.code))) await reload();
      return outcome.ok;
    },
    [reload],
  );

  // A run command's answer: the runs it reports, or its sentence.
  const settleRuns = useCallback(async (at: string, outcome: Outcome<RunSnapshot>) => {
    if (outcome.ok) setRuns(outcome.value);
    setRefusal(outcome.ok ? null : { at, message: outcome.failure.message });
  }, []);

  return { api, board, runs, loadFailure, refusal, setRefusal, notice, setNotice, reload, settle, settleRuns };
}

export type BoardState = ReturnType<typeof useBoard>;
