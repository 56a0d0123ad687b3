// A task's fields: title, description, status, priority, assignee and
// project. Only the changed ones are sent, with the revision shown.

import { type FormEvent, useState } from "react";

import type { BoardState } from "./board_state";
import { type Board, type Task, kStatuses } from "./board_view";

interface Props {
  state: BoardState;
  board: Board;
  task: Task;
  readOnly: boolean;
}

interface Fields {
  title: string;
  description: string;
  state: string;
  priority: number;
  assignee: string;
  project: string;
}

function fieldsOf(task: Task): Fields {
  return {
    title: task.title,
    description: task.description,
    state: task.state,
    priority: task.priority,
    assignee: task.assignee ?? "",
    project: task.projectId ?? "",
  };
}

// The members that changed, as save_issue takes them (empty is none).
function changes(before: Fields, after: Fields): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const name of ["title", "description", "state", "priority"] as const) {
    if (before[name] !== after[name]) out[name] = after[name];
  }
  if (before.assignee !== after.assignee) out.assignee = after.assignee.trim() === "" ? null : after.assignee;
  if (before.project !== after.project) out.project = after.project === "" ? null : after.project;
  return out;
}

export function TaskEditor({ state, board, task, readOnly }: Props) {
  const shown = fieldsOf(task);
  const [fields, setFields] = useState(shown);
  const set = (part: Partial<Fields>) => setFields((now) => ({ ...now, ...part }));
  const changed = changes(shown, fields);
  const save = async (event: FormEvent) => {
    event.preventDefault();
    await state.settle(task.id, await state.api.write("save_issue", { id: task.id, expectedRevision: task.revision, ...changed }));
  };
  return (
    <form aria-label="Task fields" onSubmit={save}>
      <label>
        Title
        <input value={fields.title} readOnly={readOnly} onChange={(event) => set({ title: event.target.value })} />
      </label>
      <label>
        Description
        <textarea value={fields.description} readOnly={readOnly} rows={6} onChange={(event) => set({ description: event.target.value })} />
      </label>
      <div className="vz-board-row">
        <label>
          Status
          <select value={fields.state} disabled={readOnly} onChange={(event) => set({ state: event.target.value })}>
            {kStatuses.map((name) => (
              <option key={name}>{name}</option>
            ))}
          </select>
        </label>
        <label>
          Priority
          <select value={fields.priority} disabled={readOnly} onChange={(event) => set({ priority: Number(event.target.value) })}>
            {[0, 1, 2, 3, 4].map((level) => (
              <option key={level} value={level}>{level}</option>
            ))}
          </select>
        </label>
      </div>
      <div className="vz-board-row">
        <label>
          Assignee
          <input value={fields.assignee} readOnly={readOnly} onChange={(event) => set({ assignee: event.target.value })} />
        </label>
        <label>
          Project
          <select value={fields.project} disabled={readOnly} onChange={(event) => set({ project: event.target.value })}>
            <option value="">None</option>
            {board.projects.map((project) => (
              <option key={project.id} value={project.id}>{project.name}</option>
            ))}
          </select>
        </label>
      </div>
      {!readOnly && (
        <button type="submit" disabled={Object.keys(changed).length === 0}>Save</button>
      )}
    </form>
  );
}
