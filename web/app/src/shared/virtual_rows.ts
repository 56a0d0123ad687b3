// Fixed-height rows of a scrolling list: every row while the list is short,
// only the rows in sight (and a few around them) once it is long.

import { useVirtualizer } from "@tanstack/react-virtual";
import type { RefObject } from "react";

const kVirtualAbove = 200;

export interface Rows {
  rows: { index: number; top: number }[];
  height: number;
}

export function useRows(count: number, scroller: RefObject<HTMLDivElement | null>, rowPx: number, overscan: number): Rows {
  const virtual = count > kVirtualAbove;
  const virtualizer = useVirtualizer({
    count: virtual ? count : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowPx,
    initialRect: { width: 0, height: 600 },
    overscan,
    // A scroll draws its rows in the frame it lands in, not in a render of
    // its own inside the scroll event.
    useFlushSync: false,
  });
  if (!virtual) return { rows: Array.from({ length: count }, (_, index) => ({ index, top: index * rowPx })), height: count * rowPx };
  return { rows: virtualizer.getVirtualItems().map((item) => ({ index: item.index, top: item.start })), height: virtualizer.getTotalSize() };
}
