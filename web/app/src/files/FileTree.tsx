// The workspace's folders and files as a tree. The rows in sight are the
// only ones drawn, so a folder of thousands of entries opens at once. The
// tree is one stop of the Tab key, whose keys move its active row as
// files_reducer.ts says. The tree tells a screen reader which row is active,
// and each row its level and place.

import { type KeyboardEvent, useEffect, useLayoutEffect, useMemo, useRef } from "react";

import { measureToPaint } from "../shared/paint_mark";
import type { Dispatch } from "../shared/screen_machine";
import { useRows } from "../shared/virtual_rows";
import { type FilesEvent, type Listing, type Row, type TreeState, activeIndex, treeKeys, visibleRows } from "./files_reducer";
import { kListPaint } from "./use_files";

const kRowPx = 22;

interface Props {
  tree: TreeState;
  resourceId: string;
  rootId: string;
  openedId: string | null;
  dispatch: Dispatch<FilesEvent>;
}

export function FileTree({ tree, resourceId, rootId, openedId, dispatch }: Props) {
  const { listings, expanded } = tree;
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => visibleRows({ listings, expanded }, rootId), [listings, expanded, rootId]);
  useEffect(() => measureToPaint(kListPaint), [listings]);
  const shown = useRows(rows.length, scroller, kRowPx, 12);
  const rootListing = listings.get(rootId);
  const active = activeIndex(tree, rows);
  const activeRow = rows[active];
  const drawn = activeRow !== undefined && shown.rows.some(({ index }) => index === active);

  // A move of the keys scrolls the active row into sight.
  useLayoutEffect(() => {
    const view = scroller.current;
    if (tree.moved === 0 || view === null) return;
    const top = active * kRowPx;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + kRowPx > view.scrollTop + view.clientHeight) view.scrollTop = top + kRowPx - view.clientHeight;
  }, [tree.moved]); // eslint-disable-line react-hooks/exhaustive-deps

  const onKeyDown = (event: KeyboardEvent) => {
    if (activeRow === undefined || event.altKey || event.ctrlKey || event.metaKey || !treeKeys.has(event.key)) return;
    event.preventDefault();
    dispatch({ kind: "treeKey", key: event.key });
  };

  return (
    <div className="vz-files-tree" ref={scroller}>
      {rootListing !== undefined && typeof rootListing === "object" && "failure" in rootListing ? (
        <p className="vz-files-failure" role="alert">
          {rootListing.failure}
        </p>
      ) : null}
      <ul
        role="tree"
        aria-label="Files"
        tabIndex={0}
        aria-activedescendant={drawn ? rowId(resourceId, activeRow.entry.entryId) : undefined}
        style={{ height: shown.height, position: "relative" }}
        onKeyDown={onKeyDown}
      >
        {shown.rows.map(({ index, top }) =>
          treeRow(rows[index]!, top, {
            resourceId,
            listings,
            expanded,
            openedId,
            active: index === active,
            onChoose: (row) => dispatch({ kind: "choose", entry: row.entry, path: row.path }),
          }),
        )}
      </ul>
    </div>
  );
}

// The element id of an entry's row: entry ids are unique within their
// resource, and each Files pane has a resource of its own.
const rowId = (resourceId: string, entryId: string) => `vz-files-${resourceId}-${entryId}`;

interface RowState {
  resourceId: string;
  listings: ReadonlyMap<string, Listing>;
  expanded: ReadonlySet<string>;
  openedId: string | null;
  active: boolean;
  onChoose(row: Row): void;
}

// One row of the tree at its place, drawn by a plain call: a long tree adds
// no component per row. A click opens what it names; the keys come to the
// tree.
function treeRow(row: Row, top: number, { resourceId, listings, expanded, openedId, active, onChoose }: RowState) {
  const folder = row.entry.kind === "directory";
  const listing = listings.get(row.entry.entryId);
  return (
    <li
      key={row.entry.entryId}
      id={rowId(resourceId, row.entry.entryId)}
      role="treeitem"
      aria-level={row.depth + 1}
      aria-posinset={row.place}
      aria-setsize={row.of}
      aria-expanded={folder ? expanded.has(row.entry.entryId) : undefined}
      aria-selected={row.entry.entryId === openedId}
      className="vz-files-row"
      data-kind={row.entry.kind}
      data-path={row.path.join("/")}
      data-active={active ? "" : undefined}
      style={{ position: "absolute", top: 0, left: 0, right: 0, height: kRowPx, transform: `translateY(${top}px)`, paddingLeft: `${row.depth * 0.9 + 0.4}rem` }}
      onClick={() => onChoose(row)}
    >
      <span className="vz-files-name vz-row-name">
        <span className="vz-files-mark" aria-hidden>
          {folder ? (expanded.has(row.entry.entryId) ? "▾" : "▸") : ""}
        </span>
        {row.entry.displayName}
      </span>
      {folder && typeof listing === "object" && "failure" in listing ? <span className="vz-files-failure">{listing.failure}</span> : null}
    </li>
  );
}
