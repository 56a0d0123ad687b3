// The items of a chat's transcript: what the user sent, the assistant's
// replies (Markdown), its reasoning (folded), the operations it ran, errors
// and notes.

import { useVirtualizer } from "@tanstack/react-virtual";
import { type RefObject, memo, useEffect, useState } from "react";

import type { ChatItem } from "./chat_types";
import { Markdown } from "./Markdown";

interface Props {
  items: readonly ChatItem[];
  onOpenLink(url: string): void;
  // The element that scrolls the transcript.
  scroller: RefObject<HTMLElement | null>;
}

// Longer transcripts render only the items in view (and a few around).
const kVirtualAbove = 300;

export function ChatItems({ items, onOpenLink, scroller }: Props) {
  if (items.length === 0) return <p className="vz-empty">Nothing here yet. Send a message to begin.</p>;
  if (items.length > kVirtualAbove) return <VirtualItems items={items} onOpenLink={onOpenLink} scroller={scroller} />;
  return (
    <ol className="vz-chat-items" aria-label="Transcript">
      {items.map((item) => (
        <ItemRow key={item.id} item={item} onOpenLink={onOpenLink} />
      ))}
    </ol>
  );
}

function VirtualItems({ items, onOpenLink, scroller }: Props) {
  // The scrolling element's ref is set only after this list's first
  // layout: render once more so the virtualizer finds it.
  const [, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 64,
    overscan: 8,
    getItemKey: (index) => items[index]!.id,
  });
  return (
    <ol className="vz-chat-items vz-chat-items-virtual" aria-label="Transcript" style={{ height: virtualizer.getTotalSize() }}>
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
      return (
        <div className="vz-chat-operation" data-status={item.status}>
          <span className="vz-chat-operation-title">{item.title ?? "Operation"}</span>
          <span className="vz-chat-operation-status">{statusWord(item.status)}</span>
          {item.exitCode !== undefined && item.exitCode !== null ? (
            <span className="vz-chat-operation-exit">exit {item.exitCode}</span>
          ) : null}
        </div>
      );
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

function statusWord(status: string | undefined): string {
  if (status === "inProgress") return "In progress";
  if (status === "failed") return "Failed";
  if (status === "completed") return "Completed";
  return "";
}
