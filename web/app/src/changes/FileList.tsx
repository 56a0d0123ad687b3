// The changed files of a workspace in two groups, staged and unstaged (a file
// with both kinds of change is in both), each row with its status, its path
// as the workspace folder sees it and a renamed file's old path. Rows are
// drawn only while in sight, so ten thousand changed files paint at once.

import { useMemo, useRef } from "react";

import { type ChangedFile, type Groups, kStatusLetters, workspacePath } from "./changes_api";
import { useRows } from "../shared/virtual_rows";

export type Group = "staged" | "unstaged";

// A selected row: its group and the file's repository path.
export const rowKey = (group: Group, file: ChangedFile) => `${group}:${file.path}`;

type Row = { heading: Group; count: number } | { group: Group; file: ChangedFile };

const kRowPx = 24;
const kHeadings: Record<Group, string> = { staged: "Staged", unstaged: "Changes" };

interface Props {
  groups: Groups;
  prefix: string;
  selected: ReadonlySet<string>;
  shownDiff: string | null;
  onToggle(key: string): void;
  onShow(group: Group, file: ChangedFile): void;
}

export function FileList({ groups, prefix, selected, shownDiff, onToggle, onShow }: Props) {
  const rows = useMemo(() => rowsOf(groups), [groups]);
  const scroller = useRef<HTMLDivElement>(null);
  const shown = useRows(rows.length, scroller, kRowPx, 10);
  return (
    <div className="vz-changes-files" ref={scroller}>
      <ul style={{ height: shown.height, position: "relative" }} aria-label="Changed files">
        {shown.rows.map((item) => {
          const row = rows[item.index]!;
          const style = { position: "absolute", top: 0, left: 0, right: 0, height: kRowPx, transform: `translateY(${item.top}px)` } as const;
          if ("heading" in row) {
            return (
              <li key={`heading:${row.heading}`} className="vz-changes-heading" data-group={row.heading} style={style}>
                {kHeadings[row.heading]} <span className="vz-changes-count">{row.count}</span>
              </li>
            );
          }
          const key = rowKey(row.group, row.file);
          const name = workspacePath(row.file.path, prefix);
          return (
            <li
              key={key}
              className="vz-changes-file"
              data-group={row.group}
              data-path={row.file.path}
              data-status={row.file.status}
              data-shown={shownDiff === key ? "" : undefined}
              style={style}
            >
              <input type="checkbox" aria-label={`Select ${name}`} checked={selected.has(key)} onChange={() => onToggle(key)} />
              <span className="vz-changes-status" title={row.file.status}>
                {kStatusLetters[row.file.status]}
              </span>
              <button type="button" className="vz-changes-name vz-row-name" title={name} onClick={() => onShow(row.group, row.file)}>
                {name}
                {row.file.oldPath !== undefined ? (
                  <span className="vz-changes-old"> ← {workspacePath(row.file.oldPath, prefix)}</span>
                ) : null}
              </button>
            </li>
          );
        })}
      </ul>
      {rows.length === 0 ? <p className="vz-empty">No changes.</p> : null}
    </div>
  );
}

function rowsOf(groups: Groups): Row[] {
  const rows: Row[] = [];
  for (const group of ["staged", "unstaged"] as const) {
    const files = groups[group];
    if (files.length === 0) continue;
    rows.push({ heading: group, count: files.length });
    for (const file of files) rows.push({ group, file });
  }
  return rows;
}
