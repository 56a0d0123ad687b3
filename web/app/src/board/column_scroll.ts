// How a long column follows its own size and scrolling without forcing a
// layout of the page while the board first renders: its size and offset
// come from the browser's layout and scroll events, and a scroll to where
// the column already is is not written.

import { type Rect, type Virtualizer, elementScroll } from "@tanstack/react-virtual";

type Scroller = Virtualizer<HTMLDivElement, Element>;

// A column's size as the browser's own layout reports it. Asking for it at
// once would force a layout of the whole page inside the first render; the
// first report comes with the frame's layout instead, and until then the
// column counts on its height before layout.
export function observeRect(instance: Scroller, report: (rect: Rect) => void) {
  const element = instance.scrollElement;
  if (element === null) return;
  const observer = new ResizeObserver(() => report({ width: element.clientWidth, height: element.clientHeight }));
  observer.observe(element);
  return () => observer.disconnect();
}

// How far each column was last seen scrolled.
const scrolledTo = new WeakMap<Element, number>();

// How far a column is scrolled, from its scroll events: a new column is at
// the top, so nothing is read before the first scroll.
const kScrollSettleMs = 150;
export function observeOffset(instance: Scroller, report: (offset: number, scrolling: boolean) => void) {
  const element = instance.scrollElement;
  if (element === null) return;
  let settle: number | undefined;
  const scrolled = () => {
    scrolledTo.set(element, element.scrollTop);
    report(element.scrollTop, true);
    window.clearTimeout(settle);
    settle = window.setTimeout(() => report(element.scrollTop, false), kScrollSettleMs);
  };
  element.addEventListener("scroll", scrolled, { passive: true });
  return () => {
    element.removeEventListener("scroll", scrolled);
    window.clearTimeout(settle);
  };
}

// Scrolls a column, unless it is already there: the write a new column
// gets would force a layout of the page, for nothing.
export const scrollColumn: typeof elementScroll<HTMLDivElement> = (offset, options, instance) => {
  const element = instance.scrollElement;
  if (element !== null && offset + (options.adjustments ?? 0) === (scrolledTo.get(element) ?? 0)) return;
  elementScroll(offset, options, instance);
};
