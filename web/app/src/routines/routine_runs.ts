// Keeping the routines list current while it shows: read again soon after
// the next routine is due (when the scheduler starts it), every few seconds
// while a last run is still running, and at least every half minute (an
// Agent may change its own routines); and what each routine's last run came
// to, read from its Agent's chats: running, done or failed.

import { useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Routine } from "./routine_view";

export type RunOutcome = "running" | "done" | "failed";

// A scheduled run starts on the scheduler's next tick after it is due.
const kAfterDueMs = 2_000;
// Not sooner than this after the last reading, however many are due.
const kMinRefreshMs = 5_000;
const kMaxRefreshMs = 30_000;
const kWhileRunningMs = 3_000;

export function nextRefreshMs(routines: readonly Routine[], nowMs: number, running: boolean): number {
  if (running) return kWhileRunningMs;
  const due = routines.filter((routine) => routine.enabled).map((routine) => routine.nextRunAtUnixMs);
  const untilDue = due.length === 0 ? kMaxRefreshMs : Math.min(...due) - nowMs + kAfterDueMs;
  return Math.min(kMaxRefreshMs, Math.max(kMinRefreshMs, untilDue));
}

// What a run's chat says of it, by the chat's status.
export function outcomeOfStatus(status: string): RunOutcome | null {
  if (status === "running" || status === "waiting") return "running";
  if (status === "error") return "failed";
  if (status === "idle") return "done";
  return null;
}

// Reads `reload` again when `nextRefreshMs` says, after each new snapshot.
export function useRoutineRefresh(reload: () => Promise<void>, routines: readonly Routine[] | null, running: boolean) {
  useEffect(() => {
    if (routines === null) return;
    const timer = setTimeout(() => void reload(), nextRefreshMs(routines, Date.now(), running));
    return () => clearTimeout(timer);
  }, [reload, routines, running]);
}

// The outcome of each last run, by its chat's id. An Agent's chats are read
// once more only while one of its last runs is unknown or still running;
// the Agents are read one after another, so a long list asks little at once.
export function useRunOutcomes(client: CommandClient, routines: readonly Routine[] | null): ReadonlyMap<string, RunOutcome> {
  const [outcomes, setOutcomes] = useState<ReadonlyMap<string, RunOutcome>>(new Map());
  const known = useRef(new Map<string, RunOutcome>());
  useEffect(() => {
    if (routines === null) return;
    const unsettled = (threadId: string) => (known.current.get(threadId) ?? "running") === "running";
    const agents = new Set(
      routines.filter((r) => r.lastRunThreadId !== undefined && unsettled(r.lastRunThreadId)).map((r) => r.agentId),
    );
    if (agents.size === 0) return;
    let current = true;
    void (async () => {
      for (const agentId of agents) {
        const history = await client.call("list_agent_chat_summaries", { request: { supportedSchemaVersion: 1, agentId } });
        if (!current) return;
        if (!history.ok) continue;
        for (const summary of history.value.summaries) {
          const outcome = outcomeOfStatus(summary.status);
          if (outcome !== null) known.current.set(summary.id, outcome);
        }
      }
      setOutcomes(new Map(known.current));
    })();
    return () => {
      current = false;
    };
  }, [client, routines]);
  return outcomes;
}

// The last run's outcome: a start that failed (its sentence is the
// routine's last error), else what its chat says.
export function lastOutcome(routine: Routine, outcomes: ReadonlyMap<string, RunOutcome>): RunOutcome | null {
  if (routine.lastError !== undefined) return "failed";
  return routine.lastRunThreadId === undefined ? null : (outcomes.get(routine.lastRunThreadId) ?? null);
}

export const kOutcomeWords: Record<RunOutcome, string> = {
  running: "Running now",
  done: "Done",
  failed: "Failed",
};

// Said under a run that failed after it started, whose sentence is in its chat.
export const kFailedInChat = "The last run failed. Open its chat to see what happened.";
