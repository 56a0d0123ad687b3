// The board's filters: project, label, assignee, text, and archived tasks.

import { Picker, byName } from "./Picker";
import { type Board, type Filters, assigneesOf } from "./board_view";

interface Props {
  board: Board;
  filters: Filters;
  onChange(filters: Filters): void;
}

export function BoardFilters({ board, filters, onChange }: Props) {
  const set = (part: Partial<Filters>) => onChange({ ...filters, ...part });
  return (
    <div className="vz-board-filters" role="search">
      <Picker label="Project" value={filters.projectId} options={byName(board.projects)} empty="All projects" onChange={(projectId) => set({ projectId })} />
      <Picker label="Label" value={filters.labelId} options={byName(board.labels)} empty="All labels" onChange={(labelId) => set({ labelId })} />
      <Picker
        label="Assignee"
        value={filters.assignee}
        options={assigneesOf(board).map((name) => ({ value: name, name }))}
        empty="Anyone"
        onChange={(assignee) => set({ assignee })}
      />
      <label>
        Search
        <input type="search" value={filters.text} onChange={(event) => set({ text: event.target.value })} />
      </label>
      <label className="vz-board-check">
        <input type="checkbox" checked={filters.archived} onChange={(event) => set({ archived: event.target.checked })} />
        Archived
      </label>
    </div>
  );
}
