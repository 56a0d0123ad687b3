// The items of a chat's transcript: what the user sent, the assistant's
// replies (Markdown), its reasoning (folded), the operations it ran, errors
// and notes.

import { type MutableRefObject, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";

import { ItemRow } from "./ChatItemRow";
import type { ChatItem } from "./chat_types";
import { searchHitIndex } from "./search_hit";
import { HeightEstimates, TranscriptLayout } from "./transcript_layout";

// The element that scrolls the transcript (null until it is laid out), and
// whether it follows the newest item.
export interface TranscriptScroll {
  element: HTMLElement | null;
  following(): boolean;
  // Shows the end again, unless the user has scrolled away from it.
  follow(): void;
  // The list has moved the view away from the end (to a search hit).
  leave?(): void;
}

interface Props {
  items: readonly ChatItem[];
  onOpenLink(url: string): void;
  scroll: TranscriptScroll;
  // Set when a search hit opened the chat: the item it came from is shown,
  // once, near the view's top.
  reveal?: { query: string } | undefined;
}

// The revealed item stands this far below the view's top.
const kRevealMargin = 24;

// The index of the item to show for `reveal`, the first time there are
// items to look in for that reveal (null when none holds the query, as when
// the hit came from the title); null after that.
function useRevealIndex(items: readonly ChatItem[], reveal: Props["reveal"]): number | null {
  const done = useRef<Props["reveal"]>(undefined);
  const asked = reveal !== undefined && done.current !== reveal && items.length > 0;
  const index = asked ? searchHitIndex(items, reveal.query) : null;
  useLayoutEffect(() => {
    if (asked) done.current = reveal;
  });
  return index;
}

// Longer transcripts render only the items in view (and some around).
const kVirtualAbove = 300;
// Rows rendered beyond the view on each side, in views: the first frame
// shows the rows in view and little more; those that scrolling brings are
// rendered once it is drawn.
const kFirstFrameExtra = 0.25;
const kExtra = 1;
// What a page step keeps in view of the page before it.
const kPageOverlap = 40;

export function ChatItems({ items, onOpenLink, scroll, reveal }: Props) {
  if (items.length === 0) return <p className="vz-empty">Nothing here yet. Send a message to begin.</p>;
  if (items.length > kVirtualAbove) {
    // The virtual list needs the scrolling element to know which rows are in
    // view; it is there before the first frame.
    if (scroll.element === null) return <ol className="vz-chat-items vz-chat-items-virtual" aria-label="Transcript" />;
    return <VirtualItems items={items} onOpenLink={onOpenLink} scroll={scroll} element={scroll.element} reveal={reveal} />;
  }
  return <PlainItems items={items} onOpenLink={onOpenLink} scroll={scroll} reveal={reveal} />;
}

// A reply shows its blocks over several frames when many come at once
// (Markdown.tsx): each frame's growth keeps the end in view, as a new
// piece of the reply does.
function PlainItems({ items, onOpenLink, scroll, reveal }: Props) {
  const list = useRef<HTMLOListElement>(null);
  const revealed = useRevealIndex(items, reveal);
  useLayoutEffect(() => {
    if (revealed === null) return;
    const row = list.current?.children[revealed] as HTMLElement | undefined;
    const element = scroll.element;
    if (row === undefined || element === null) return;
    scroll.leave?.();
    element.scrollTop += row.getBoundingClientRect().top - element.getBoundingClientRect().top - kRevealMargin;
  }, [revealed, scroll]);
  useEffect(() => {
    const element = list.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const resizes = new ResizeObserver(() => scroll.follow());
    resizes.observe(element);
    return () => resizes.disconnect();
  }, [scroll]);
  return (
    <ol className="vz-chat-items" aria-label="Transcript" ref={list}>
      {items.map((item) => (
        <ItemRow key={item.id} item={item} onOpenLink={onOpenLink} />
      ))}
    </ol>
  );
}

// A view this close to the end keeps to it, as the chat's own following does.
const kEndSlack = 48;

function endDistance(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

function editable(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return element !== null && (/^(INPUT|TEXTAREA|SELECT)$/.test(element.tagName) || element.isContentEditable === true);
}

// Where Page Up, Page Down, Home or End (Ctrl with the last two too) take
// the scroller's top; null for any other key, and for keys meant for a field.
function keyTarget(event: KeyboardEvent, element: HTMLElement): number | null {
  if (event.defaultPrevented || event.altKey || event.metaKey || event.shiftKey || editable(event.target)) return null;
  const page = Math.max(kPageOverlap, element.clientHeight - kPageOverlap);
  const end = element.scrollHeight - element.clientHeight;
  const paging = event.key === "PageUp" || event.key === "PageDown";
  if (paging && event.ctrlKey) return null;
  const target = paging
    ? element.scrollTop + (event.key === "PageUp" ? -page : page)
    : event.key === "Home"
      ? 0
      : event.key === "End"
        ? end
        : null;
  return target === null ? null : Math.max(0, Math.min(end, target));
}

// The transcript's rows at the offsets of their heights (transcript_layout),
// each measured once it is laid out. After every render, before the frame
// is drawn, the rows shown are measured, and a change moves the view so
// that the row at its top stays where it was (or the end stays in view);
// the keys that page, and Home and End, move the view at once and render
// the rows there before the frame, so a step is drawn whole in one frame.
function VirtualItems({ items, onOpenLink, scroll, element, reveal }: Props & { element: HTMLElement }) {
  const revealed = useRevealIndex(items, reveal);
  const measured = useRef(new Map<string, number>()).current;
  const estimates = useRef(new HeightEstimates()).current;
  const [version, setVersion] = useState(0);
  const layout = useMemo(
    () => TranscriptLayout.of(items, measured, estimates),
    // A new version is a new measurement.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [items, version],
  );
  const marks = useViewMarks();
  const [view, setView] = useState(() => ({
    top: scroll.following() ? Math.max(0, layout.total - element.clientHeight) : Math.max(0, element.scrollTop),
    height: element.clientHeight,
  }));
  const extra = useFirstFrameExtra();
  const range = layout.range(view.top, view.height, view.height * extra);
  const rendered = useRef(range);
  rendered.current = range;
  const { measure, register } = useRowMeasure(items, measured, estimates, setVersion);

  // Moves the view to `top` (in the scroller) and renders its rows now.
  const showAt = useCallback(
    (top: number) => {
      element.scrollTop = top;
      marks.viewTop.current = element.scrollTop - marks.listTop.current;
      marks.atEnd.current = endDistance(element) < 1;
      flushSync(() => setView({ top: Math.max(0, element.scrollTop - marks.listTop.current), height: element.clientHeight }));
    },
    // The marks are refs, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [element],
  );
  const shown = useKeptView({ element, scroll, layout, revealed, marks, view, setView, measure });
  useViewScrolling(element, marks, shown, rendered, setView, showAt);

  const shownRows = [];
  for (let index = range.start; index < range.end; index++) {
    const item = items[index]!;
    shownRows.push(
      <ItemRow
        key={item.id}
        item={item}
        onOpenLink={onOpenLink}
        index={index}
        measure={register}
        offset={layout.offsetOf(index)}
      />,
    );
  }
  return (
    // Focusable, so that the keys that page reach it once it is clicked.
    <ol className="vz-chat-items vz-chat-items-virtual" aria-label="Transcript" tabIndex={0} style={{ height: layout.total }}>
      {shownRows}
    </ol>
  );
}

type View = { top: number; height: number };
type Range = ReturnType<TranscriptLayout["range"]>;

// Where the view stands, kept between renders.
interface ViewMarks {
  // The rows are laid out below whatever comes before them in the scroller.
  listTop: MutableRefObject<number>;
  // Where the view stands in the list: set by the list and by scrolling;
  // and whether it keeps to the transcript's end, as a chat opened or
  // scrolled to its end does.
  viewTop: MutableRefObject<number | null>;
  atEnd: MutableRefObject<boolean | null>;
  // The scroll top the list last put the view at: a scroll there is the
  // list's own, which may be told after the rows have grown again.
  put: MutableRefObject<number | null>;
}

function useViewMarks(): ViewMarks {
  const listTop = useRef(0);
  const viewTop = useRef<number | null>(null);
  const atEnd = useRef<boolean | null>(null);
  const put = useRef<number | null>(null);
  return { listTop, viewTop, atEnd, put };
}

// The rows beyond the view: few for the first frame, more once it is drawn.
function useFirstFrameExtra(): number {
  const [extra, setExtra] = useState(kFirstFrameExtra);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setExtra(kExtra), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return extra;
}

// The rows in the page by their elements, and their measurement: a height
// that changed is noted and makes a new version of the layout.
function useRowMeasure(
  items: readonly ChatItem[],
  measured: Map<string, number>,
  estimates: HeightEstimates,
  setVersion: (next: (version: number) => number) => void,
) {
  const rows = useRef(new Set<HTMLElement>()).current;
  const itemsNow = useRef(items);
  itemsNow.current = items;
  const measure = useCallback(() => {
    let changed = false;
    for (const row of rows) {
      const item = itemsNow.current[Number(row.dataset.index)];
      const height = row.offsetHeight;
      if (item === undefined || height === 0 || measured.get(item.id) === height) continue;
      measured.set(item.id, height);
      estimates.note(item, height);
      changed = true;
    }
    if (changed) setVersion((v) => v + 1);
  }, [rows, measured, estimates, setVersion]);
  const resizes = useMemo(() => (typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure)), [measure]);
  useEffect(() => () => resizes?.disconnect(), [resizes]);
  const register = useCallback(
    (row: HTMLElement | null) => {
      if (row === null) return;
      rows.add(row);
      resizes?.observe(row);
      return () => {
        rows.delete(row);
        resizes?.unobserve(row);
      };
    },
    [rows, resizes],
  );
  return { measure, register };
}

interface KeptView {
  element: HTMLElement;
  scroll: TranscriptScroll;
  layout: TranscriptLayout;
  revealed: number | null;
  marks: ViewMarks;
  view: View;
  setView(view: View): void;
  measure(): void;
}

// After each render: keep the view's top row (or the end) where it was
// while heights change, then measure what is shown. Where the view stood
// is the top last set or scrolled to (`viewTop`, in the list): the page
// has clamped the scroller's own to the list's new height already.
function useKeptView({ element, scroll, layout, revealed, marks, view, setView, measure }: KeptView) {
  const shown = useRef<TranscriptLayout | null>(null);
  const { listTop, viewTop, atEnd, put } = marks;
  useLayoutEffect(() => {
    const before = shown.current;
    shown.current = layout;
    const list = element.querySelector<HTMLElement>(":scope > .vz-chat-items-virtual");
    if (list !== null) listTop.current = list.getBoundingClientRect().top - element.getBoundingClientRect().top + element.scrollTop;
    const height = element.clientHeight;
    atEnd.current ??= scroll.following();
    if (revealed !== null) {
      // A search hit's item, shown near the top; the view stays there as
      // the rows around it are measured.
      atEnd.current = false;
      scroll.leave?.();
      viewTop.current = Math.max(0, layout.offsetOf(revealed) - kRevealMargin);
    }
    const top = viewTop.current ?? element.scrollTop - listTop.current;
    let next = element.scrollTop;
    if (revealed !== null) next = top + listTop.current;
    else if (atEnd.current) next = element.scrollHeight - height;
    else if (before !== null && before !== layout && top > 0) next = layout.anchoredTop(before, top) + listTop.current;
    if (Math.abs(next - element.scrollTop) >= 1) {
      element.scrollTop = next;
      put.current = element.scrollTop;
    }
    viewTop.current = element.scrollTop - listTop.current;
    const moved = Math.max(0, viewTop.current);
    if (Math.abs(moved - view.top) >= 1 || height !== view.height) setView({ top: moved, height });
    measure();
  });
  return shown;
}

// Scrolling moves the view (the rows it brings are rendered before the
// frame when those shown would not cover it); the keys that page move it
// at once.
function useViewScrolling(
  element: HTMLElement,
  { listTop, viewTop, atEnd, put }: ViewMarks,
  shown: MutableRefObject<TranscriptLayout | null>,
  rendered: MutableRefObject<Range>,
  setView: (view: View) => void,
  showAt: (top: number) => void,
) {
  useEffect(() => {
    const onScroll = () => {
      viewTop.current = element.scrollTop - listTop.current;
      if (put.current === null || Math.abs(element.scrollTop - put.current) >= 1) {
        put.current = null;
        atEnd.current = endDistance(element) < kEndSlack;
      }
      const top = Math.max(0, viewTop.current);
      const height = element.clientHeight;
      const next = shown.current?.range(top, height, height * kFirstFrameExtra);
      const now = rendered.current;
      // Rendered now, before the frame, when the rows shown would not cover
      // the view; otherwise with the next render.
      if (next !== undefined && (next.start < now.start || next.end > now.end)) flushSync(() => setView({ top, height }));
      else setView({ top, height });
    };
    const onKey = (event: KeyboardEvent) => {
      const target = keyTarget(event, element);
      if (target === null) return;
      event.preventDefault();
      showAt(target);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    element.addEventListener("keydown", onKey);
    return () => {
      element.removeEventListener("scroll", onScroll);
      element.removeEventListener("keydown", onKey);
    };
    // The marks are refs, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [element, showAt]);
}
