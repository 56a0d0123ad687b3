// A transcript item's row and what it draws: what the user sent, the
// assistant's reply (Markdown), its reasoning (folded), an operation it ran,
// an error or a note.

import { memo, useCallback, useState } from "react";

import { Check, CircleAlert, Hand, LoaderCircle, SquareTerminal, Wrench } from "lucide-react";

import type { ChatItem } from "./chat_types";
import { Markdown } from "./Markdown";
import { kFoldedLabels, shownPrompt } from "./prompt_fold";

interface RowProps {
  item: ChatItem;
  onOpenLink(url: string): void;
  // Set for the rows of a virtual list: where the row stands and how its
  // height is measured.
  index?: number;
  measure?: (element: HTMLElement | null) => (() => void) | undefined;
  offset?: number;
}

export const ItemRow = memo(function ItemRow({ item, onOpenLink, index, measure, offset }: RowProps) {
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
      return <Reply item={item} onOpenLink={onOpenLink} />;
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

// The most characters of a reply's end shown until the user asks for the
// whole: a reply of megabytes would hold the page for a long time, and take
// a gigabyte or more, to be laid out whole.
export const kShownReplyChars = 512 * 1024;

// The replies shown whole at the user's asking, by item: a row that leaves
// the virtual list and comes back keeps the choice.
const shownWhole = new Set<string>();

function Reply({ item, onOpenLink }: { item: ChatItem; onOpenLink(url: string): void }) {
  const [whole, setWhole] = useState(() => shownWhole.has(item.id));
  const showAll = useCallback(() => {
    shownWhole.add(item.id);
    setWhole(true);
  }, [item.id]);
  return (
    <Markdown text={item.text} onOpenLink={onOpenLink} limit={whole ? undefined : kShownReplyChars} onShowAll={showAll} />
  );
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
