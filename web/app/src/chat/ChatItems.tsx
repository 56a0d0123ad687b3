// The items of a chat's transcript: what the user sent, the assistant's
// replies (Markdown), its reasoning (folded), the operations it ran, errors
// and notes.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";

import { Check, CircleAlert, Hand, LoaderCircle, SquareTerminal, Wrench } from "lucide-react";

import type { ChatItem } from "./chat_types";
import { Markdown } from "./Markdown";
import { kFoldedLabels, shownPrompt } from "./prompt_fold";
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
  // The rows are laid out below whatever comes before them in the scroller.
  const listTop = useRef(0);
  // Where the view stands in the list: set by the list and by scrolling;
  // and whether it keeps to the transcript's end, as a chat opened or
  // scrolled to its end does.
  const viewTop = useRef<number | null>(null);
  const atEnd = useRef<boolean | null>(null);
  // The scroll top the list last put the view at: a scroll there is the
  // list's own, which may be told after the rows have grown again.
  const put = useRef<number | null>(null);
  const [view, setView] = useState(() => ({
    top: scroll.following() ? Math.max(0, layout.total - element.clientHeight) : Math.max(0, element.scrollTop),
    height: element.clientHeight,
  }));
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
  const range = layout.range(view.top, view.height, view.height * extra);
  const rendered = useRef(range);
  rendered.current = range;

  // The rows in the page by their elements, and their measurement.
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
  }, [rows, measured, estimates]);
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

  // Moves the view to `top` (in the scroller) and renders its rows now.
  const showAt = useCallback(
    (top: number) => {
      element.scrollTop = top;
      viewTop.current = element.scrollTop - listTop.current;
      atEnd.current = endDistance(element) < 1;
      flushSync(() => setView({ top: Math.max(0, element.scrollTop - listTop.current), height: element.clientHeight }));
    },
    [element],
  );

  // After each render: keep the view's top row (or the end) where it was
  // while heights change, then measure what is shown. Where the view stood
  // is the top last set or scrolled to (`viewTop`, in the list): the page
  // has clamped the scroller's own to the list's new height already.
  const shown = useRef<TranscriptLayout | null>(null);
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
  }, [element, showAt]);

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

interface RowProps {
  item: ChatItem;
  onOpenLink(url: string): void;
  // Set for the rows of a virtual list: where the row stands and how its
  // height is measured.
  index?: number;
  measure?: (element: HTMLElement | null) => (() => void) | undefined;
  offset?: number;
}

const ItemRow = memo(function ItemRow({ item, onOpenLink, index, measure, offset }: RowProps) {
  return (
    <li
      className={`vz-chat-item vz-chat-item-${item.kind}`}
      data-kind={item.kind}
      data-item-id={item.id}
      data-streaming={item.streaming ? "" : undefined}
      data-index={index}
      ref={measure}
      style={offset === undefined ? undefined : { transform: `translateY(${offset}px)` }}
    >
      <ItemBody item={item} onOpenLink={onOpenLink} />
    </li>
  );
});

function ItemBody({ item, onOpenLink }: { item: ChatItem; onOpenLink(url: string): void }) {
  switch (item.kind) {
    case "user":
      return (
        <>
          <UserText text={item.text} />
          {item.attachments.length > 0 ? (
            <ul className="vz-chat-attachments" aria-label="Attachments">
              {item.attachments.map((attachment) => (
                <li key={attachment.resourceId}>
                  {attachment.displayName}
                  {attachment.isDirectory ? "/" : ""}
                </li>
              ))}
            </ul>
          ) : null}
        </>
      );
    case "assistant":
      return <Markdown text={item.text} onOpenLink={onOpenLink} />;
    case "reasoning":
      return (
        <details className="vz-chat-reasoning">
          <summary>{item.streaming ? "Thinking…" : "Reasoning"}</summary>
          <p>{item.text}</p>
        </details>
      );
    case "tool":
    case "command":
      return <OperationLine item={item} />;
    case "error":
      return (
        <p className="vz-chat-error" role="alert">
          {item.text}
        </p>
      );
    default:
      return <p className="vz-chat-note">{item.text}</p>;
  }
}

// What the user wrote; a prompt the program wrote around it for a scheduled
// run or a task stage shows the user's words, the rest folded away.
function UserText({ text }: { text: string }) {
  const prompt = shownPrompt(text);
  return (
    <>
      <p className="vz-chat-user-text">{prompt.shown}</p>
      {prompt.kind !== null ? (
        <details className="vz-chat-prompt-fold">
          <summary>{kFoldedLabels[prompt.kind]}</summary>
          <p className="vz-chat-user-text">{prompt.folded}</p>
        </details>
      ) : null}
    </>
  );
}

// A tool or command as the view gives it, its label and status (its input
// and output never reach the page), on one line. A call whose approval
// dialog is open says that the chat waits for the user.
function OperationLine({ item }: { item: ChatItem }) {
  const Kind = item.kind === "command" ? SquareTerminal : Wrench;
  const waiting = item.waitingForApproval === true && item.status === "inProgress";
  const Status =
    item.status === "failed" ? CircleAlert : item.status === "completed" ? Check : waiting ? Hand : LoaderCircle;
  return (
    <div className="vz-chat-operation" data-status={waiting ? "waitingForApproval" : item.status}>
      <Kind className="vz-chat-operation-kind" aria-hidden />
      <span className="vz-chat-operation-title">{item.title ?? (item.kind === "command" ? "Command" : "Tool")}</span>
      <Status className="vz-chat-operation-mark" aria-hidden />
      <span className="vz-chat-operation-status">{waiting ? kWaitingForApproval : statusWord(item.status)}</span>
      {item.exitCode !== undefined && item.exitCode !== null ? (
        <span className="vz-chat-operation-exit">exit {item.exitCode}</span>
      ) : null}
    </div>
  );
}

const kWaitingForApproval = "Waiting for your approval";

function statusWord(status: string | undefined): string {
  if (status === "inProgress") return "In progress";
  if (status === "failed") return "Failed";
  if (status === "completed") return "Completed";
  return "";
}
