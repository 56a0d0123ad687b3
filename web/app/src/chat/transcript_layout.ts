// Where the rows of a long transcript stand: each row's height, measured
// once it has been shown and estimated until then, and the offsets that
// follow from them. The virtual list renders the rows of a range of offsets
// and keeps one row where it stands on the screen while heights above it
// change from estimates to measurements, so that a jump anywhere (the top,
// the end, a row) lands in one step and stays.
//
// Estimates come from the heights measured so far, by kind and by the
// length of the row's text in powers of two, so a transcript of rows like
// the ones shown is estimated close to its real length.

export interface RowSource {
  id: string;
  kind: string;
  text: string;
}

// The height a row is given before anything like it has been measured.
export const kDefaultRowHeight = 64;

function lengthClass(text: string): number {
  return 31 - Math.clz32(text.length + 1);
}

// Mean measured heights by kind and length class, and by kind alone.
export class HeightEstimates {
  private readonly byClass = new Map<string, [total: number, count: number]>();
  private readonly byKind = new Map<string, [total: number, count: number]>();

  note(row: RowSource, height: number) {
    for (const [map, key] of [
      [this.byClass, `${row.kind}:${lengthClass(row.text)}`],
      [this.byKind, row.kind],
    ] as const) {
      const [total, count] = map.get(key) ?? [0, 0];
      map.set(key, [total + height, count + 1]);
    }
  }

  estimate(row: RowSource): number {
    const mean = this.byClass.get(`${row.kind}:${lengthClass(row.text)}`) ?? this.byKind.get(row.kind);
    return mean === undefined ? kDefaultRowHeight : mean[0] / mean[1];
  }
}

export class TranscriptLayout {
  private readonly offsets: Float64Array;

  private constructor(readonly heights: Float64Array) {
    this.offsets = new Float64Array(heights.length + 1);
    for (let i = 0; i < heights.length; i++) this.offsets[i + 1] = this.offsets[i]! + heights[i]!;
  }

  // The rows' heights: measured by id where known, else estimated.
  static of(rows: readonly RowSource[], measured: ReadonlyMap<string, number>, estimates: HeightEstimates) {
    return new TranscriptLayout(Float64Array.from(rows, (row) => measured.get(row.id) ?? estimates.estimate(row)));
  }

  get count(): number {
    return this.heights.length;
  }

  get total(): number {
    return this.offsets[this.heights.length]!;
  }

  offsetOf(index: number): number {
    return this.offsets[Math.max(0, Math.min(index, this.heights.length))]!;
  }

  // The row at `y` (the last row for a `y` past the end).
  indexAt(y: number): number {
    let low = 0;
    let high = this.heights.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (this.offsets[middle]! <= y) low = middle;
      else high = middle - 1;
    }
    return Math.max(0, low);
  }

  // The rows, first and one past the last, that cover from `top` down
  // `height`, with `extra` more on each side.
  range(top: number, height: number, extra: number): { start: number; end: number } {
    if (this.heights.length === 0) return { start: 0, end: 0 };
    const start = this.indexAt(Math.max(0, top - extra));
    const end = this.indexAt(top + height + extra) + 1;
    return { start, end: Math.min(end, this.heights.length) };
  }

  // Where the view's top goes when this layout replaces `before` (the same
  // rows with other heights): the row at the top of the view keeps its
  // place on the screen; a view at the very top stays there.
  anchoredTop(before: TranscriptLayout, top: number): number {
    if (top <= 0 || before.count === 0) return Math.max(0, top);
    const anchor = before.indexAt(top);
    return this.offsetOf(anchor) + (top - before.offsetOf(anchor));
  }
}
