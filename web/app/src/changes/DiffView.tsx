// The diff of one changed file: numbered lines by kind, hunk headers and
// git's header lines, in a list that draws only the rows in sight, so a diff
// at the core's 4,000-line cap scrolls as smoothly as a short one.

import { memo, useRef } from "react";

import type { DiffLine, FileDiff } from "./changes_api";
import { useRows } from "../shared/virtual_rows";

const kRowPx = 18;

// Drawn again only when the diff or its title changes, not on every tick of
// a progress line elsewhere in the pane.
export const DiffView = memo(function DiffView({ diff, title }: { diff: FileDiff; title: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const shown = useRows(diff.lines.length, scroller, kRowPx, 20);
  return (
    <section className="vz-diff" aria-label={`Diff of ${title}`}>
      {diff.truncated ? (
        <p className="vz-diff-truncated" role="note">
          This diff is truncated: only its first {diff.lines.length} lines are shown.
        </p>
      ) : null}
      {diff.lines.length === 0 ? <p className="vz-empty">No differences to show.</p> : null}
      <div className="vz-diff-lines" ref={scroller} tabIndex={0}>
        <div style={{ height: shown.height, position: "relative" }}>
          {shown.rows.map((item) => (
            <DiffRow key={item.index} line={diff.lines[item.index]!} top={item.top} />
          ))}
        </div>
      </div>
    </section>
  );
});

// A row in sight is drawn once: a scroll draws only the rows it brings in.
const DiffRow = memo(function DiffRow({ line, top }: { line: DiffLine; top: number }) {
  return (
    <div
      className="vz-diff-line"
      data-kind={line.kind}
      style={{ position: "absolute", top: 0, left: 0, right: 0, height: kRowPx, transform: `translateY(${top}px)` }}
    >
      <span className="vz-diff-number">{line.oldNumber ?? ""}</span>
      <span className="vz-diff-number">{line.newNumber ?? ""}</span>
      <span className="vz-diff-sign">{kSigns[line.kind]}</span>
      <span className="vz-diff-text">{line.text}</span>
    </div>
  );
});

const kSigns: Record<DiffLine["kind"], string> = {
  context: " ",
  added: "+",
  removed: "−",
  hunk: "",
  meta: "",
};
