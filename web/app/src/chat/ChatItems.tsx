// The items of a chat's transcript: what the user sent, the assistant's
// replies (Markdown), its reasoning (folded), the operations it ran, errors
// and notes.

import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

import { Check, CircleAlert, LoaderCircle, SquareTerminal, Wrench } from "lucide-react";

import type { ChatItem } from "./chat_types";
import { Markdown } from "./Markdown";

// The element that scrolls the transcript (null until it is laid out), and
// whether it follows the newest item.
export interface TranscriptScroll {
  element: HTMLElement | null;
  following(): boolean;
  // Shows the end again, unless the user has scrolled away from it.
  follow(): void;
}

interface Props {
  items: readonly ChatItem[];
  onOpenLink(url: string): void;
  scroll: TranscriptScroll;
}

// Longer transcripts render only the items in view (and a few around).
const kVirtualAbove = 300;
const kEstimatedRowHeight = 64;
const estimateSize = () => kEstimatedRowHeight;
const kOverscan = 8;
const kFirstFrameOverscan = 1;

export function ChatItems({ items, onOpenLink, scroll }: Props) {
  if (items.length === 0) return <p className="vz-empty">Nothing here yet. Send a message to begin.</p>;
  if (items.length > kVirtualAbove) {
    // The virtual list needs the scrolling element to know which rows are in
    // view; it is there before the first frame.
    if (scroll.element === null) return <ol className="vz-chat-items vz-chat-items-virtual" aria-label="Transcript" />;
    return <VirtualItems items={items} onOpenLink={onOpenLink} scroll={scroll} element={scroll.element} />;
  }
  return (
    <ol className="vz-chat-items" aria-label="Transcript">
      {items.map((item) => (
        <ItemRow key={item.id} item={item} onOpenLink={onOpenLink} />
      ))}
    </ol>
  );
}

function VirtualItems({ items, onOpenLink, scroll, element }: Props & { element: HTMLElement }) {
  // The first frame shows the rows in view and little more: the rows that
  // scrolling brings are rendered once it is drawn.
  const [overscan, setOverscan] = useState(kFirstFrameOverscan);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setOverscan(kOverscan), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  // The same key function while the items stay: a new one makes the list
  // place every row again, each time a row is measured.
  const getItemKey = useCallback((index: number) => items[index]!.id, [items]);
  // The scroller's size as it stands, so that the first render has the rows
  // in view rather than none until the size is observed.
  const [initialRect] = useState(() => ({ width: element.clientWidth, height: element.clientHeight }));
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => element,
    estimateSize,
    overscan,
    getItemKey,
    initialRect,
    // A chat opens at its newest items: the first rows rendered are those,
    // not the first items of the transcript scrolled away a frame later.
    initialOffset: () =>
      scroll.following() ? Math.max(0, items.length * kEstimatedRowHeight - element.clientHeight) : element.scrollTop,
  });
  // Rows measured at their real height move the end: keep it in view (a
  // render for the user's own scrolling leaves the height as it was). A
  // list not laid out (a hidden pane) has nothing to keep in view.
  const height = virtualizer.getTotalSize();
  const followed = useRef(height);
  useLayoutEffect(() => {
    if (followed.current === height) return;
    followed.current = height;
    if (element.clientHeight > 0) scroll.follow();
  }, [height, scroll, element]);
  return (
    <ol className="vz-chat-items vz-chat-items-virtual" aria-label="Transcript" style={{ height }}>
      {virtualizer.getVirtualItems().map((row) => (
        <ItemRow
          key={row.key}
          item={items[row.index]!}
          onOpenLink={onOpenLink}
          index={row.index}
          measure={virtualizer.measureElement}
          offset={row.start}
        />
      ))}
    </ol>
  );
}

interface RowProps {
  item: ChatItem;
  onOpenLink(url: string): void;
  // Set for the rows of a virtual list: where the row stands and how its
  // height is measured.
  index?: number;
  measure?: (element: HTMLElement | null) => void;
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
          <p className="vz-chat-user-text">{item.text}</p>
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

// A tool or command as the view gives it, its label and status (its input
// and output never reach the page), on one line.
function OperationLine({ item }: { item: ChatItem }) {
  const Kind = item.kind === "command" ? SquareTerminal : Wrench;
  const Status = item.status === "failed" ? CircleAlert : item.status === "completed" ? Check : LoaderCircle;
  return (
    <div className="vz-chat-operation" data-status={item.status}>
      <Kind className="vz-chat-operation-kind" aria-hidden />
      <span className="vz-chat-operation-title">{item.title ?? (item.kind === "command" ? "Command" : "Tool")}</span>
      <Status className="vz-chat-operation-mark" aria-hidden />
      <span className="vz-chat-operation-status">{statusWord(item.status)}</span>
      {item.exitCode !== undefined && item.exitCode !== null ? (
        <span className="vz-chat-operation-exit">exit {item.exitCode}</span>
      ) : null}
    </div>
  );
}

function statusWord(status: string | undefined): string {
  if (status === "inProgress") return "In progress";
  if (status === "failed") return "Failed";
  if (status === "completed") return "Completed";
  return "";
}
