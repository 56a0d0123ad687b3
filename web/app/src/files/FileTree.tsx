// The workspace's folders and files as a tree that lists a folder when it is
// first opened. The rows in sight are the only ones drawn, so a folder of
// thousands of entries opens at once.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { markAnswer, measureToPaint } from "../shared/paint_mark";
import { useRows } from "../shared/virtual_rows";
import type { FilesCommands, FilesEntry } from "./files_api";

type Listing = { entries: FilesEntry[] } | { failure: string } | "loading";

interface Row {
  entry: FilesEntry;
  depth: number;
  path: string[];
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

  return (
    <div className="vz-files-tree" ref={scroller} role="tree" aria-label="Files">
      {rootListing !== undefined && typeof rootListing === "object" && "failure" in rootListing ? (
        <p className="vz-files-failure" role="alert">
          {rootListing.failure}
        </p>
      ) : null}
      <ul style={{ height: shown.height, position: "relative" }}>
        {shown.rows.map(({ index, top }) =>
          treeRow(rows[index]!, top, { listings, expanded, openedId, onToggle: toggle, onOpen }),
        )}
      </ul>
    </div>
  );
}

interface RowState {
  listings: ReadonlyMap<string, Listing>;
  expanded: ReadonlySet<string>;
  openedId: string | null;
  onToggle(entry: FilesEntry): void;
  onOpen(entry: FilesEntry, path: string[]): void;
}

// One row of the tree at its place, drawn by a plain call: a long tree adds
// no component per row.
function treeRow(row: Row, top: number, { listings, expanded, openedId, onToggle, onOpen }: RowState) {
  const folder = row.entry.kind === "directory";
  const listing = listings.get(row.entry.entryId);
  return (
    <li
      key={row.entry.entryId}
      role="treeitem"
      aria-expanded={folder ? expanded.has(row.entry.entryId) : undefined}
      aria-selected={row.entry.entryId === openedId}
      className="vz-files-row"
      data-kind={row.entry.kind}
      data-path={row.path.join("/")}
      style={{ position: "absolute", top: 0, left: 0, right: 0, height: kRowPx, transform: `translateY(${top}px)`, paddingLeft: `${row.depth * 0.9 + 0.4}rem` }}
    >
      <button type="button" className="vz-files-name vz-row-name" onClick={() => (folder ? onToggle(row.entry) : onOpen(row.entry, row.path))}>
        <span className="vz-files-mark">{folder ? (expanded.has(row.entry.entryId) ? "▾" : "▸") : ""}</span>
        {row.entry.displayName}
      </button>
      {folder && typeof listing === "object" && "failure" in listing ? <span className="vz-files-failure">{listing.failure}</span> : null}
    </li>
  );
}

function visibleRows(listings: ReadonlyMap<string, Listing>, expanded: ReadonlySet<string>, rootId: string): Row[] {
  const rows: Row[] = [];
  const walk = (folderId: string, depth: number, at: string[]) => {
    const listing = listings.get(folderId);
    if (listing === undefined || typeof listing !== "object" || !("entries" in listing)) return;
    for (const entry of listing.entries) {
      const path = [...at, entry.displayName];
      rows.push({ entry, depth, path });
      if (entry.kind === "directory" && expanded.has(entry.entryId)) walk(entry.entryId, depth + 1, path);
    }
  };
  walk(rootId, 0, []);
  return rows;
}
