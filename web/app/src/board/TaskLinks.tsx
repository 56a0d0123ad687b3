// A task's links and subtasks: each linked task opens on a click and can be
// unlinked, and a task named by its identifier is linked as the chosen
// kind. Every change is one save_issue with the revision shown.

import { useState } from "react";

import type { BoardState } from "./board_state";
import { type Board, type LinkKind, type Task, kLinkKinds, kNotOnBoard, linkEdit, linksOf, namedTask } from "./board_view";

interface Props {
  state: BoardState;
  board: Board;
  task: Task;
  readOnly: boolean;
  onOpen(taskId: string): void;
}

function linkedTasks(board: Board, task: Task): Record<LinkKind, readonly Task[]> {
  const links = linksOf(board, task);
  return {
    parent: task.parentId === undefined ? [] : board.issues.filter((other) => other.id === task.parentId),
    blocks: links.blocks,
    blockedBy: links.blockedBy,
    related: links.related,
    duplicateOf: links.duplicateOf === null ? [] : [links.duplicateOf],
    subtask: links.children,
  };
}

export function TaskLinks({ state, board, task, readOnly, onOpen }: Props) {
  const linked = linkedTasks(board, task);
  const change = async (kind: LinkKind, other: Task, link: boolean) => {
    const edit = linkEdit(board, task, kind, other, link);
    const fields = { id: edit.task.id, expectedRevision: edit.task.revision, ...edit.fields };
    return state.settle(task.id, await state.api.write("save_issue", fields));
  };
  return (
    <section aria-label="Links">
      <h3>Links</h3>
      {kLinkKinds.map(([kind, title]) => (
        <LinkList
          key={kind}
          title={title}
          tasks={linked[kind]}
          readOnly={readOnly}
          onOpen={onOpen}
          onUnlink={(other) => void change(kind, other, false)}
        />
      ))}
      {!readOnly && <AddLink state={state} board={board} task={task} onLink={(kind, other) => change(kind, other, true)} />}
    </section>
  );
}

interface ListProps {
  title: string;
  tasks: readonly Task[];
  readOnly: boolean;
  onOpen(taskId: string): void;
  onUnlink(task: Task): void;
}

function LinkList({ title, tasks, readOnly, onOpen, onUnlink }: ListProps) {
  if (tasks.length === 0) return null;
  return (
    <div aria-label={title} role="group">
      <h4>{title}</h4>
      <ul className="vz-board-list">
        {tasks.map((linked) => (
          <li key={linked.id}>
            <button type="button" className="vz-link" onClick={() => onOpen(linked.id)}>
              {linked.id} {linked.title}
            </button>{" "}
            <span className="vz-board-tag">{linked.state}</span>
            {!readOnly && (
              <button type="button" aria-label={`Unlink ${linked.id} from ${title}`} onClick={() => onUnlink(linked)}>
                ×
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

interface AddProps {
  state: BoardState;
  board: Board;
  task: Task;
  onLink(kind: LinkKind, other: Task): Promise<boolean>;
}

function AddLink({ state, board, task, onLink }: AddProps) {
  const [kind, setKind] = useState<LinkKind>("blocks");
  const [typed, setTyped] = useState("");
  const add = async () => {
    const other = namedTask(board, typed);
    if (other === null) return state.setRefusal({ at: task.id, message: kNotOnBoard });
    if (await onLink(kind, other)) setTyped("");
  };
  return (
    <div className="vz-board-row" role="group" aria-label="New link">
      <select aria-label="Link kind" value={kind} onChange={(event) => setKind(event.target.value as LinkKind)}>
        {kLinkKinds.map(([value, title]) => (
          <option key={value} value={value}>{value === "subtask" ? "Subtask" : title}</option>
        ))}
      </select>
      <input aria-label="Linked task" placeholder="ZTH-1" value={typed} onChange={(event) => setTyped(event.target.value)} />
      <button type="button" disabled={typed.trim() === ""} onClick={() => void add()}>Link</button>
    </div>
  );
}
