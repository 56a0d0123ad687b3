// The board's filters: project, label, assignee, text, and archived tasks.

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
      <label>
        Project
        <select value={filters.projectId} onChange={(event) => set({ projectId: event.target.value })}>
          <option value="">All projects</option>
          {board.projects.map((project) => (
            <option key={project.id} value={project.id}>{project.name}</option>
          ))}
        </select>
      </label>
      <label>
        Label
        <select value={filters.labelId} onChange={(event) => set({ labelId: event.target.value })}>
          <option value="">All labels</option>
          {board.labels.map((label) => (
            <option key={label.id} value={label.id}>{label.name}</option>
          ))}
        </select>
      </label>
      <label>
        Assignee
        <select value={filters.assignee} onChange={(event) => set({ assignee: event.target.value })}>
          <option value="">Anyone</option>
          {assigneesOf(board).map((name) => (
            <option key={name} value={name}>{name}</option>
          ))}
        </select>
      </label>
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
