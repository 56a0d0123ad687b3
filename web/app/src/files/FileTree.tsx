// The workspace's folders and files as a tree that lists a folder when it is
// first opened. The rows in sight are the only ones drawn, so a folder of
// thousands of entries opens at once. The tree is one stop of the Tab key;
// the arrow keys move its active row (up and down; right opens a folder or
// goes into it, left closes it or goes to its folder), Home and End go to
// the ends, and Enter or Space opens what the row names. The tree tells a
// screen reader which row is active, and each row its level and place.

import { type KeyboardEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { markAnswer, measureToPaint } from "../shared/paint_mark";
import { useRows } from "../shared/virtual_rows";
import type { FilesCommands, FilesEntry } from "./files_api";

type Listing = { entries: FilesEntry[] } | { failure: string } | "loading";

interface Row {
  entry: FilesEntry;
  depth: number;
  path: string[];
  // Its place among the entries of its folder, from 1, and their count.
  place: number;
  of: number;
}

const kRowPx = 22;
// From a folder's listing to the frame that shows it.
const kListPaint = "vz.files.listing-paint";

interface Props {
  commands: FilesCommands;
  resourceId: string;
  rootId: string;
  openedId: string | null;
  onOpen(entry: FilesEntry, path: string[]): void;
}

export function FileTree({ commands, resourceId, rootId, openedId, onOpen }: Props) {
  const [listings, setListings] = useState<ReadonlyMap<string, Listing>>(new Map());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set([rootId]));
  // The entry the keys move from; the first row until one is chosen.
  const [activeId, setActiveId] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const list = useCallback(
    async (entryId: string) => {
      setListings((old) => new Map(old).set(entryId, "loading"));
      const outcome = await commands.list(resourceId, entryId);
      const listing: Listing = outcome.ok ? { entries: outcome.value.entries } : { failure: outcome.failure.message };
      markAnswer(kListPaint);
      setListings((old) => new Map(old).set(entryId, listing));
    },
    [commands, resourceId],
  );

  useEffect(() => {
    void list(rootId);
  }, [list, rootId]);

  const toggle = (entry: FilesEntry) => {
    const next = new Set(expanded);
    if (!next.delete(entry.entryId)) {
      next.add(entry.entryId);
      void list(entry.entryId);
    }
    setExpanded(next);
  };

  const rows = useMemo(() => visibleRows(listings, expanded, rootId), [listings, expanded, rootId]);
  useEffect(() => measureToPaint(kListPaint), [listings]);
  const shown = useRows(rows.length, scroller, kRowPx, 12);
  const rootListing = listings.get(rootId);
  const found = rows.findIndex((row) => row.entry.entryId === activeId);
  const active = found >= 0 ? found : 0;
  const activeRow = rows[active];
  const drawn = activeRow !== undefined && shown.rows.some(({ index }) => index === active);

  // Makes row `index` the active one and scrolls it into sight.
  const moveTo = (index: number) => {
    const row = rows[Math.min(Math.max(index, 0), rows.length - 1)];
    if (row === undefined) return;
    setActiveId(row.entry.entryId);
    const view = scroller.current;
    const top = rows.indexOf(row) * kRowPx;
    if (view === null) return;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + kRowPx > view.scrollTop + view.clientHeight) view.scrollTop = top + kRowPx - view.clientHeight;
  };
  const choose = (row: Row) => (row.entry.kind === "directory" ? toggle(row.entry) : onOpen(row.entry, row.path));
  const onKeyDown = (event: KeyboardEvent) => {
    if (activeRow === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
    const open = activeRow.entry.kind === "directory" && expanded.has(activeRow.entry.entryId);
    const moves: Record<string, () => void> = {
      ArrowDown: () => moveTo(active + 1),
      ArrowUp: () => moveTo(active - 1),
      Home: () => moveTo(0),
      End: () => moveTo(rows.length - 1),
      ArrowRight: () => {
        if (activeRow.entry.kind !== "directory") return;
        if (!open) toggle(activeRow.entry);
        else if (rows[active + 1]?.depth === activeRow.depth + 1) moveTo(active + 1);
      },
      ArrowLeft: () => {
        if (open) return toggle(activeRow.entry);
        const parent = rows.slice(0, active).findLastIndex((row) => row.depth === activeRow.depth - 1);
        if (parent >= 0) moveTo(parent);
      },
      Enter: () => choose(activeRow),
      " ": () => choose(activeRow),
    };
    const move = moves[event.key];
    if (move === undefined) return;
    event.preventDefault();
    move();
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
            onChoose: (row) => {
              setActiveId(row.entry.entryId);
              choose(row);
            },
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

function visibleRows(listings: ReadonlyMap<string, Listing>, expanded: ReadonlySet<string>, rootId: string): Row[] {
  const rows: Row[] = [];
  const walk = (folderId: string, depth: number, at: string[]) => {
    const listing = listings.get(folderId);
    if (listing === undefined || typeof listing !== "object" || !("entries" in listing)) return;
    listing.entries.forEach((entry, index) => {
      const path = [...at, entry.displayName];
      rows.push({ entry, depth, path, place: index + 1, of: listing.entries.length });
      if (entry.kind === "directory" && expanded.has(entry.entryId)) walk(entry.entryId, depth + 1, path);
    });
  };
  walk(rootId, 0, []);
  return rows;
}
