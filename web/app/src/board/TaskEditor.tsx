// A task's fields: title, description, status, priority, assignee,
// delegate, due date and project. Only the changed ones are sent, with the
// revision shown; an emptied assignee, delegate or due date is cleared.
//
// What the user typed stays over the task while it changes underneath (a
// run's projection, an agent's save, read again on the board's next read):
// the fields they did not touch follow the task. A save that went through,
// or that the store refused as made on an older revision, ends the edit,
// and the form shows the task as it now stands.

import { type FormEvent, useState } from "react";

import { Picker, byName } from "./Picker";
import { readsAgain } from "./board_api";
import type { BoardState } from "./board_state";
import { type Board, type Task, kStatuses, priorityName } from "./board_view";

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
  delegate: string;
  dueDate: string;
  project: string;
}

function fieldsOf(task: Task): Fields {
  return {
    title: task.title,
    description: task.description,
    state: task.state,
    priority: task.priority,
    assignee: task.assignee ?? "",
    delegate: task.delegate ?? "",
    dueDate: task.dueDate ?? "",
    project: task.projectId ?? "",
  };
}

// The members that changed, as save_issue takes them (empty is none).
function changes(before: Fields, after: Fields): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const name of ["title", "description", "state", "priority"] as const) {
    if (before[name] !== after[name]) out[name] = after[name];
  }
  for (const name of ["assignee", "delegate", "dueDate"] as const) {
    if (before[name] !== after[name]) out[name] = after[name].trim() === "" ? null : after[name];
  }
  if (before.project !== after.project) out.project = after.project === "" ? null : after.project;
  return out;
}

// A text field of the form, named by its label.
function Text({ label, name, value, readOnly, placeholder, onChange }: {
  label: string;
  name: string;
  value: string;
  readOnly: boolean;
  placeholder?: string;
  onChange(value: string): void;
}) {
  return (
    <label>
      {label}
      <input name={name} value={value} placeholder={placeholder} readOnly={readOnly} onChange={(event) => onChange(event.target.value)} />
    </label>
  );
}

// The edits in `now` that are not the ones `sent` holds.
function unsent(now: Partial<Fields>, sent: Partial<Fields>): Partial<Fields> {
  return Object.fromEntries(Object.entries(now).filter(([name, value]) => sent[name as keyof Fields] !== value));
}

export function TaskEditor({ state, board, task, readOnly }: Props) {
  const shown = fieldsOf(task);
  const [edits, setEdits] = useState<Partial<Fields>>({});
  const fields: Fields = { ...shown, ...edits };
  const set = (part: Partial<Fields>) => setEdits((now) => ({ ...now, ...part }));
  const changed = changes(shown, fields);
  const save = async (event: FormEvent) => {
    event.preventDefault();
    const sent = edits;
    const outcome = await state.api.write("save_issue", { id: task.id, expectedRevision: task.revision, ...changed });
    await state.settle(task.id, outcome);
    // Once the board shows the task as it now stands; what was typed while
    // the save was on its way stays.
    if (readsAgain(outcome)) setEdits((now) => unsent(now, sent));
  };
  return (
    <form aria-label="Task fields" onSubmit={save}>
      <Text label="Title" name="title" value={fields.title} readOnly={readOnly} onChange={(title) => set({ title })} />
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
              <option key={level} value={level}>{priorityName(level)}</option>
            ))}
          </select>
        </label>
        <Picker label="Project" value={fields.project} options={byName(board.projects)} empty="None" disabled={readOnly} onChange={(project) => set({ project })} />
      </div>
      <div className="vz-board-row">
        <Text label="Assignee" name="assignee" value={fields.assignee} readOnly={readOnly} onChange={(assignee) => set({ assignee })} />
        <Text label="Delegate" name="delegate" value={fields.delegate} readOnly={readOnly} onChange={(delegate) => set({ delegate })} />
        <Text label="Due date" name="dueDate" value={fields.dueDate} placeholder="YYYY-MM-DD" readOnly={readOnly} onChange={(dueDate) => set({ dueDate })} />
      </div>
      {!readOnly && (
        <button type="submit" disabled={Object.keys(changed).length === 0}>Save</button>
      )}
    </form>
  );
}
