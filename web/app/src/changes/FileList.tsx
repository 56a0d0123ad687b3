// The changed files of a workspace in two groups, staged and unstaged (a file
// with both kinds of change is in both), each row with its status, its path
// as the workspace folder sees it and a renamed file's old path. Rows are
// drawn only while in sight, so ten thousand changed files paint at once;
// a row is found from its index without a list of all rows, and a row drawn
// already is drawn again only when its own file, mark or place changes.

import { memo, useRef } from "react";

import { type ChangedFile, type Group, type Groups, kStatusLetters, kStatusNames, rowKey, workspacePath } from "./changes_api";
import { useRows } from "../shared/virtual_rows";

type Row = { heading: Group; count: number } | { group: Group; file: ChangedFile };

const kRowPx = 24;
const kHeadings: Record<Group, string> = { staged: "Staged", unstaged: "Changes" };
const kGroups = ["staged", "unstaged"] as const;

interface Props {
  groups: Groups;
  prefix: string;
  selected: ReadonlySet<string>;
  shownDiff: string | null;
  // Both stay the same function from one render to the next.
  onToggle(key: string): void;
  onShow(group: Group, file: ChangedFile): void;
}

export function FileList({ groups, prefix, selected, shownDiff, onToggle, onShow }: Props) {
  const count = rowCount(groups);
  const scroller = useRef<HTMLDivElement>(null);
  const shown = useRows(count, scroller, kRowPx, 10);
  return (
    <div className="vz-changes-files" ref={scroller}>
      <ul style={{ height: shown.height, position: "relative" }} aria-label="Changed files">
        {shown.rows.map((item) => {
          const row = rowAt(groups, item.index);
          if ("heading" in row) return <Heading key={`heading:${row.heading}`} group={row.heading} count={row.count} top={item.top} />;
          const key = rowKey(row.group, row.file);
          return (
            <FileRow
              key={key}
              group={row.group}
              file={row.file}
              prefix={prefix}
              checked={selected.has(key)}
              shown={shownDiff === key}
              top={item.top}
              onToggle={onToggle}
              onShow={onShow}
            />
          );
        })}
      </ul>
      {count === 0 ? <p className="vz-empty">No changes.</p> : null}
    </div>
  );
}

const placed = (top: number) => ({ position: "absolute", top: 0, left: 0, right: 0, height: kRowPx, transform: `translateY(${top}px)` }) as const;

const Heading = memo(function Heading({ group, count, top }: { group: Group; count: number; top: number }) {
  return (
    <li className="vz-changes-heading" data-group={group} style={placed(top)}>
      {kHeadings[group]} <span className="vz-changes-count">{count}</span>
    </li>
  );
});

interface RowProps {
  group: Group;
  file: ChangedFile;
  prefix: string;
  checked: boolean;
  shown: boolean;
  top: number;
  onToggle(key: string): void;
  onShow(group: Group, file: ChangedFile): void;
}

const FileRow = memo(function FileRow({ group, file, prefix, checked, shown, top, onToggle, onShow }: RowProps) {
  const key = rowKey(group, file);
  const name = workspacePath(file.path, prefix);
  return (
    <li
      className="vz-changes-file"
      data-group={group}
      data-path={file.path}
      data-status={file.status}
      data-shown={shown ? "" : undefined}
      style={placed(top)}
    >
      <input type="checkbox" aria-label={`Select ${name}`} checked={checked} onChange={() => onToggle(key)} />
      <span className="vz-changes-status" title={kStatusNames[file.status]}>
        {kStatusLetters[file.status]}
      </span>
      <button type="button" className="vz-changes-name vz-row-name" title={name} onClick={() => onShow(group, file)}>
        {name}
        {file.oldPath !== undefined ? <span className="vz-changes-old"> ← {workspacePath(file.oldPath, prefix)}</span> : null}
      </button>
    </li>
  );
});

// Each group that has files: its heading, then its files.
function rowCount(groups: Groups): number {
  return kGroups.reduce((sum, group) => sum + (groups[group].length === 0 ? 0 : groups[group].length + 1), 0);
}

function rowAt(groups: Groups, index: number): Row {
  let at = index;
  for (const group of kGroups) {
    const files = groups[group];
    if (files.length === 0) continue;
    if (at === 0) return { heading: group, count: files.length };
    if (at <= files.length) return { group, file: files[at - 1]! };
    at -= files.length + 1;
  }
  throw new RangeError(`no changed-file row ${index}`);
}
