// A task's labels: add one by name (made first when the board has none of
// that name) or take one off.

import { useState } from "react";

import type { BoardState } from "./board_state";
import type { Board, Task } from "./board_view";

interface Props {
  state: BoardState;
  board: Board;
  task: Task;
  readOnly: boolean;
}

export function TaskLabels({ state, board, task, readOnly }: Props) {
  const [name, setName] = useState("");
  const names = new Map(board.labels.map((label) => [label.id, label.name]));
  const known = (wanted: string) => board.labels.some((label) => label.name.toLowerCase() === wanted.toLowerCase());
  const edit = async (part: Record<string, unknown>) =>
    state.settle(task.id, await state.api.write("save_issue", { id: task.id, expectedRevision: task.revision, ...part }));
  const add = async () => {
    const wanted = name.trim();
    if (!known(wanted) && !(await state.settle(task.id, await state.api.write("save_issue_label", { name: wanted })))) return;
    if (await edit({ addLabels: [wanted] })) setName("");
  };
  return (
    <section aria-label="Labels">
      <h3>Labels</h3>
      <ul className="vz-board-labels">
        {task.labels.map((id) => (
          <li key={id} className="vz-board-tag">
            {names.get(id) ?? id}
            {!readOnly && (
              <button type="button" aria-label={`Remove the label ${names.get(id) ?? id}`} onClick={() => void edit({ removeLabels: [id] })}>
                ×
              </button>
            )}
          </li>
        ))}
      </ul>
      {!readOnly && (
        <div className="vz-board-row">
          <input aria-label="Label name" value={name} onChange={(event) => setName(event.target.value)} />
          <button type="button" disabled={name.trim() === ""} onClick={() => void add()}>Add label</button>
        </div>
      )}
    </section>
  );
}
