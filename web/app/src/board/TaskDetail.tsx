// One task: its fields to edit, labels, links and subtasks, comments,
// history, archive and restore, and its runs. Edits name the revision the
// screen showed; a conflict shows the store's sentence over the task as it
// now stands.

import { useState } from "react";

import type { BoardState } from "./board_state";
import { RunPanel } from "./RunPanel";
import type { RunAgent, RunPlace } from "./RunDialog";
import { TaskEditor } from "./TaskEditor";
import { TaskLabels } from "./TaskLabels";
import { type Board, type Task, changedMembers, commentsOf, historyOf, linksOf } from "./board_view";

interface Props {
  state: BoardState;
  board: Board;
  task: Task;
  readOnly: boolean;
  agents: readonly RunAgent[];
  workspaces: readonly RunPlace[];
  onOpen(taskId: string): void;
  onOpenChat(agentId: string, threadId: string): void;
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
      <TaskEditor key={task.revision} state={state} board={board} task={task} readOnly={readOnly || archived} />
      <TaskLabels state={state} board={board} task={task} readOnly={readOnly || archived} />
      {!readOnly && (
        <button type="button" onClick={() => void archive()}>{archived ? "Restore" : "Archive"}</button>
      )}
      <RunPanel {...props} readOnly={readOnly || archived} />
      <TaskLinks board={board} task={task} onOpen={onOpen} />
      <TaskComments state={state} board={board} task={task} readOnly={readOnly} />
      <TaskHistory board={board} task={task} />
    </aside>
  );
}

function TaskList({ title, tasks, onOpen }: { title: string; tasks: readonly Task[]; onOpen(id: string): void }) {
  if (tasks.length === 0) return null;
  return (
    <div>
      <h4>{title}</h4>
      <ul className="vz-board-list">
        {tasks.map((linked) => (
          <li key={linked.id}>
            <button type="button" className="vz-link" onClick={() => onOpen(linked.id)}>
              {linked.id} {linked.title}
            </button>{" "}
            <span className="vz-board-tag">{linked.state}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function TaskLinks({ board, task, onOpen }: { board: Board; task: Task; onOpen(id: string): void }) {
  const links = linksOf(board, task);
  const parent = task.parentId === undefined ? [] : board.issues.filter((other) => other.id === task.parentId);
  return (
    <section aria-label="Links">
      <h3>Links</h3>
      <TaskList title="Parent" tasks={parent} onOpen={onOpen} />
      <TaskList title="Blocks" tasks={links.blocks} onOpen={onOpen} />
      <TaskList title="Blocked by" tasks={links.blockedBy} onOpen={onOpen} />
      <TaskList title="Related" tasks={links.related} onOpen={onOpen} />
      <TaskList title="Duplicate of" tasks={links.duplicateOf === null ? [] : [links.duplicateOf]} onOpen={onOpen} />
      <TaskList title="Subtasks" tasks={links.children} onOpen={onOpen} />
    </section>
  );
}

function TaskComments({ state, board, task, readOnly }: { state: BoardState; board: Board; task: Task; readOnly: boolean }) {
  const [body, setBody] = useState("");
  const send = async () => {
    if (await state.settle(task.id, await state.api.write("save_comment", { issueId: task.id, body }))) setBody("");
  };
  return (
    <section aria-label="Comments">
      <h3>Comments</h3>
      <ul className="vz-board-list">
        {commentsOf(board, task).map((comment) => (
          <li key={comment.id}>
            <strong>{comment.author}</strong> <time>{comment.createdAt}</time>
            <p className="vz-board-text">{comment.body}</p>
          </li>
        ))}
      </ul>
      {!readOnly && (
        <>
          <label>
            New comment
            <textarea value={body} onChange={(event) => setBody(event.target.value)} rows={3} />
          </label>
          <button type="button" disabled={body.trim() === ""} onClick={() => void send()}>Comment</button>
        </>
      )}
    </section>
  );
}

function TaskHistory({ board, task }: { board: Board; task: Task }) {
  return (
    <section aria-label="History">
      <h3>History</h3>
      <ul className="vz-board-list">
        {historyOf(board, task).map((entry) => (
          <li key={entry.id}>
            <time>{entry.createdAt}</time> {entry.actor} {entry.action} {entry.collection === "comments" ? "a comment" : changedMembers(entry)}
          </li>
        ))}
      </ul>
    </section>
  );
}
