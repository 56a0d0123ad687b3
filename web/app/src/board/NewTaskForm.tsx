// A new task: its title, description and status.

import { type FormEvent, useState } from "react";

import type { BoardState } from "./board_state";
import { kStatuses, savedTaskId } from "./board_view";

interface Props {
  state: BoardState;
  onCreated(taskId: string): void;
  onClose(): void;
}

export function NewTaskForm({ state, onCreated, onClose }: Props) {
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [status, setStatus] = useState<string>(kStatuses[0]);
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    const saved = await state.api.write("save_issue", { title, description, state: status });
    setBusy(false);
    if (!(await state.settle("new", saved)) || !saved.ok) return;
    // The store answers with the task it made, under the identifier it gave.
    const id = savedTaskId(saved.value);
    if (id === null) onClose();
    else onCreated(id);
  };
  return (
    <form className="vz-board-side" aria-label="New task" onSubmit={submit}>
      <h2>New task</h2>
      <label>
        Title
        <input value={title} onChange={(event) => setTitle(event.target.value)} required />
      </label>
      <label>
        Description
        <textarea value={description} onChange={(event) => setDescription(event.target.value)} rows={6} />
      </label>
      <label>
        Status
        <select value={status} onChange={(event) => setStatus(event.target.value)}>
          {kStatuses.map((name) => (
            <option key={name}>{name}</option>
          ))}
        </select>
      </label>
      {state.refusal?.at === "new" && <p role="alert">{state.refusal.message}</p>}
      <div className="vz-board-actions">
        <button type="submit" disabled={busy || title.trim() === ""}>Create task</button>
        <button type="button" onClick={onClose}>Cancel</button>
      </div>
    </form>
  );
}
