// A task's latest run: its state, attempt, workspace and branch, the
// summary, a link to the stage's chat, and Stop, Resume and Retry.

import { useState } from "react";

import type { BoardState } from "./board_state";
import type { TaskControl } from "./board_api";
import type { AgentNames } from "../shell/agent_names";
import { RunDialog, type RunPlace } from "./RunDialog";
import { type Task, isActive, latestRun, runStateLabel } from "./board_view";

export const kRunsUnavailable = "Task runs are not available right now.";

interface Props {
  state: BoardState;
  task: Task;
  readOnly: boolean;
  agents: AgentNames;
  workspaces: readonly RunPlace[];
  onOpenChat(agentId: string, threadId: string): void;
  onMakeAgent(): void;
}

export function RunPanel({ state, task, readOnly, agents, workspaces, onOpenChat, onMakeAgent }: Props) {
  const [dialog, setDialog] = useState(false);
  const run = state.runs === null ? null : latestRun(state.runs.runs, task);
  const unavailable = state.runs !== null && !state.runs.available;
  // A run works in a worktree of its project: it is named after the project
  // and its branch, never by the worktree's own id.
  const project = (id: string) => workspaces.find((workspace) => workspace.id === id)?.displayName ?? null;
  const control = async (action: TaskControl) => {
    const answered = await state.api.control(task.id, action);
    state.setRefusal(answered.ok ? null : { at: `run:${task.id}`, message: answered.failure.message });
  };
  return (
    <section aria-label="Runs">
      <h3>Runs</h3>
      {unavailable && <p role="status">{state.runs?.lastError ?? kRunsUnavailable}</p>}
      {run !== null && (
        <div className="vz-board-run" aria-label="Latest run">
          <p>
            <strong>{runStateLabel(run)}</strong> · Attempt {run.attempt}
            {project(run.sourceWorkspace) !== null && <> · {project(run.sourceWorkspace)}</>}
            {run.branch !== undefined && <> · {run.branch}</>}
          </p>
          {run.summary !== "" && <p className="vz-board-text">{run.summary}</p>}
          {run.threadId !== undefined && (
            <button type="button" className="vz-link" onClick={() => onOpenChat(run.agentId, run.threadId!)}>
              Open the stage's chat
            </button>
          )}
          <div className="vz-board-actions">
            {isActive(run) ? (
              <button type="button" onClick={() => void control("stop")}>Stop</button>
            ) : (
              <>
                <button type="button" onClick={() => void control("resume")}>Resume</button>
                <button type="button" onClick={() => void control("retry")}>Retry</button>
              </>
            )}
          </div>
        </div>
      )}
      {state.refusal?.at === `run:${task.id}` && <p role="alert">{state.refusal.message}</p>}
      {!readOnly && !dialog && (run === null || !isActive(run)) && (
        <button type="button" disabled={unavailable} onClick={() => setDialog(true)}>Run…</button>
      )}
      {dialog && (
        <RunDialog
          state={state}
          task={task}
          agents={agents}
          workspaces={workspaces}
          onMakeAgent={onMakeAgent}
          onClose={() => setDialog(false)}
        />
      )}
    </section>
  );
}
