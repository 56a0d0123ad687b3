// The performance marks of the board's first paint in a window: its answer
// as it came, the answer checked, the columns grouped, the columns rendered
// and the frame that first shows them. Marks are taken until that frame;
// then the measures from them are made once: "vz.board.first-paint" from
// the answer to the frame (the script time of reading and drawing the
// board), and its parts: the check, the wait for the render, the grouping,
// the render and the wait for the frame.

export const kMarks = {
  answered: "vz.board.answered",
  checked: "vz.board.checked",
  grouping: "vz.board.grouping",
  grouped: "vz.board.grouped",
  rendered: "vz.board.rendered",
  painted: "vz.board.painted",
} as const;

const kMeasures: [string, keyof typeof kMarks, keyof typeof kMarks][] = [
  ["vz.board.first-paint", "answered", "painted"],
  ["vz.board.check", "answered", "checked"],
  ["vz.board.wait", "checked", "grouping"],
  ["vz.board.group", "grouping", "grouped"],
  ["vz.board.render", "grouped", "rendered"],
  ["vz.board.frame", "rendered", "painted"],
];

export function firstPaintDone(): boolean {
  return performance.getEntriesByName(kMarks.painted).length > 0;
}

export function mark(name: keyof typeof kMarks) {
  if (!firstPaintDone()) performance.mark(kMarks[name]);
}

// Marks the painted frame, once, and makes the measures.
export function markPainted() {
  if (firstPaintDone()) return;
  performance.mark(kMarks.painted);
  for (const [measure, from, to] of kMeasures) {
    if (performance.getEntriesByName(kMarks[from]).length > 0) performance.measure(measure, kMarks[from], kMarks[to]);
  }
}
