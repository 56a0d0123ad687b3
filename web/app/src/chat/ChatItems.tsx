// The items of a chat's transcript: what the user sent, the assistant's
// replies (Markdown), its reasoning (folded), the operations it ran, errors
// and notes.

import { memo } from "react";

import type { ChatItem } from "./chat_types";
import { Markdown } from "./Markdown";

interface Props {
  items: readonly ChatItem[];
  onOpenLink(url: string): void;
}

export function ChatItems({ items, onOpenLink }: Props) {
  if (items.length === 0) return <p className="vz-empty">Nothing here yet. Send a message to begin.</p>;
  return (
    <ol className="vz-chat-items" aria-label="Transcript">
      {items.map((item) => (
        <ItemRow key={item.id} item={item} onOpenLink={onOpenLink} />
      ))}
    </ol>
  );
}

const ItemRow = memo(function ItemRow({ item, onOpenLink }: { item: ChatItem; onOpenLink(url: string): void }) {
  return (
    <li className={`vz-chat-item vz-chat-item-${item.kind}`} data-kind={item.kind} data-item-id={item.id}
      data-streaming={item.streaming ? "" : undefined}>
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
