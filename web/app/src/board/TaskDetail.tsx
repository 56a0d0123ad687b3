// One task: its fields to edit, labels, links and subtasks, threaded
// comments, history, archive and restore, and its runs. Edits name the
// revision the screen showed; a conflict shows the store's sentence over
// the task as it now stands.

import { useEffect, useState } from "react";

import type { BoardState } from "./board_state";
import { RunPanel } from "./RunPanel";
import type { RunPlace } from "./RunDialog";
import type { AgentNames } from "../shell/agent_names";
import { TaskComments } from "./TaskComments";
import { TaskEditor } from "./TaskEditor";
import { TaskLabels } from "./TaskLabels";
import { TaskLinks } from "./TaskLinks";
import { type Board, type HistoryEntry, type Task, historyLine, historyOf, localStamp } from "./board_view";

interface Props {
  state: BoardState;
  board: Board;
  task: Task;
  readOnly: boolean;
  agents: AgentNames;
  workspaces: readonly RunPlace[];
  onOpen(taskId: string): void;
  onOpenChat(agentId: string, threadId: string): void;
  onMakeAgent(): void;
  onClose(): void;
}

export function TaskDetail(props: Props) {
  const { state, board, task, readOnly, onOpen, onClose } = props;
  const archived = task.archivedAt !== undefined;
  const archive = async () =>
    state.settle(task.id, await state.api.write(archived ? "restore_issue" : "archive_issue", { id: task.id, expectedRevision: task.revision }));
  return (
    <aside className="vz-board-side vz-board-detail" aria-label={`Task ${task.id}`}>
      <header>
        <span className="vz-board-card-id">{task.id}</span>
        <button type="button" onClick={onClose}>Close</button>
      </header>
      {state.refusal?.at === task.id && <p role="alert">{state.refusal.message}</p>}
      <TaskEditor state={state} board={board} task={task} readOnly={readOnly || archived} />
      <TaskLabels state={state} board={board} task={task} readOnly={readOnly || archived} />
      {!readOnly && (
        <button type="button" onClick={() => void archive()}>{archived ? "Restore" : "Archive"}</button>
      )}
      <RunPanel {...props} readOnly={readOnly || archived} />
      <TaskLinks state={state} board={board} task={task} readOnly={readOnly || archived} onOpen={onOpen} />
      <TaskComments state={state} board={board} task={task} readOnly={readOnly} />
      <TaskHistory state={state} board={board} task={task} />
    </aside>
  );
}

// The task's history, read again whenever the board changes (an edit or a
// comment adds to it). Until the first answer, and after a failed read, the
// list is empty; a late answer for an older board is dropped.
function useHistory(state: BoardState, board: Board, task: Task): HistoryEntry[] {
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const { api } = state;
  useEffect(() => {
    let current = true;
    void api.history(task.id).then((read) => {
      if (current && read.ok) setHistory(read.value);
    });
    return () => {
      current = false;
    };
  }, [api, task.id, board.revision]);
  return history;
}

function TaskHistory({ state, board, task }: { state: BoardState; board: Board; task: Task }) {
  const history = useHistory(state, board, task);
  return (
    <section aria-label="History">
      <h3>History</h3>
      <ul className="vz-board-list">
        {historyOf(history, task).map((entry) => (
          <li key={entry.id}>
            <time dateTime={entry.createdAt}>{localStamp(entry.createdAt)}</time> {entry.actor} {historyLine(entry)}
          </li>
        ))}
      </ul>
    </section>
  );
}
