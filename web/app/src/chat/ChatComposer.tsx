// The composer under a chat: the message, its attachments and dictation,
// saved prompts, and send, stop or revise the plan.

import { type ClipboardEvent, type DragEvent, useRef, useState } from "react";

import { SendHorizontal, Square } from "lucide-react";

import type { Failure } from "../bridge/failure";
import type { ChatApi, PlanAction } from "./chat_api";
import type { ChatRuns, FollowedTurn } from "./chat_runs";
import { type ChatThread, plansOf } from "./chat_types";
import { AttachmentBar, carriesFiles, droppedPaths, takesAttachments, useStagedAttachments } from "./Attachments";
import { promptProblem } from "./composer_limits";
import { FailureLine } from "./FailureLine";
import { SavedPrompts, insertAtCaret } from "./SavedPrompts";
import { insertAtCursor } from "../shared/insert_at_cursor";
import { useDictation } from "../voice/Dictation";

type Staged = ReturnType<typeof useStagedAttachments>;

interface ComposerProps {
  api: ChatApi;
  runs: ChatRuns;
  thread: ChatThread;
  turn: FollowedTurn | null;
  onReload(): void;
}

export function Composer({ api, runs, thread, turn, onReload }: ComposerProps) {
  const [text, setText] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);
  const attachments = useStagedAttachments(api, thread.id);
  const attaching = takesAttachments(thread.provider);
  // A message of attachments alone is sent as a request to review them.
  const problem = attachments.staged.length > 0 && text.trim() === "" ? null : promptProblem(text);
  const dictation = useDictation(api.dictation, (spoken) => setText((current) => insertAtCursor(field.current, current, spoken).value));
  const { failure, sending, send, stop } = useSending({ api, runs, thread, turn }, text, problem, attachments, () => setText(""));

  return (
    <form
      className="vz-chat-composer vz-dictation-frame"
      {...dictation.keys}
      onSubmit={(event) => {
        event.preventDefault();
        void send(null);
      }}
      onDragOver={(event) => {
        if (attaching) event.preventDefault();
      }}
      onDrop={(event) => {
        if (attaching) dropFiles(event, attachments);
      }}
    >
      {attaching ? <AttachmentBar attachments={attachments} /> : null}
      {dictation.pill}
      <textarea
        ref={field}
        aria-label="Message"
        value={text}
        onPaste={(event) => {
          if (attaching) pasteImages(event, attachments);
        }}
        placeholder="Message the assistant (Enter sends, Shift+Enter starts a new line)"
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            if (turn === null) void send(null);
          }
        }}
      />
      <ComposerBar
        api={api}
        thread={thread}
        turn={turn}
        text={text}
        problem={problem}
        sending={sending}
        onInsert={(content) => setText(insertAtCaret(field.current, text, content))}
        onSend={(action) => void send(action)}
        onStop={() => void stop()}
      />
      {failure ? <FailureLine failure={failure} onReload={onReload} /> : null}
    </form>
  );
}

// Sends the message, or stops the running turn; one send at a time.
function useSending(
  { api, runs, thread, turn }: Omit<ComposerProps, "onReload">,
  text: string,
  problem: string | null,
  attachments: Staged,
  onSent: () => void,
) {
  const [failure, setFailure] = useState<Failure | null>(null);
  const [sending, setSending] = useState(false);
  const send = async (action: PlanAction | null) => {
    if (problem !== null || sending) return;
    setSending(true);
    const ids = attachments.staged.map((a) => a.resourceId);
    const outcome = await api.start(thread, text, action, ids);
    setSending(false);
    if (outcome.ok) {
      onSent();
      attachments.sent();
      setFailure(null);
      runs.follow(outcome.value.runId, outcome.value.thread);
    } else {
      setFailure(outcome.failure);
    }
  };
  const stop = async () => {
    if (turn === null) return;
    const outcome = await api.cancel(turn.threadId, turn.runId);
    setFailure(outcome.ok ? null : outcome.failure);
  };
  return { failure, sending, send, stop };
}

// The web view gives the page no paths of files dropped from outside; the
// shell tells them instead.
function dropFiles(event: DragEvent, attachments: Staged) {
  event.preventDefault();
  const paths = droppedPaths(event.dataTransfer.getData("text/uri-list"));
  if (paths.length > 0) void attachments.drop(paths);
  else if (carriesFiles([...event.dataTransfer.types])) void attachments.dropTold();
}

function pasteImages(event: ClipboardEvent, attachments: Staged) {
  const images = [...event.clipboardData.files].filter((file) => file.type.startsWith("image/"));
  if (images.length === 0) return;
  event.preventDefault();
  for (const image of images) void attachments.paste(image);
}

interface BarProps {
  api: ChatApi;
  thread: ChatThread;
  turn: FollowedTurn | null;
  text: string;
  problem: string | null;
  sending: boolean;
  onInsert(content: string): void;
  onSend(action: PlanAction | null): void;
  onStop(): void;
}

function ComposerBar({ api, thread, turn, text, problem, sending, onInsert, onSend, onStop }: BarProps) {
  const activePlan = plansOf(thread.plans).find((p) => p.id === thread.activePlanId && p.status === "ready") ?? null;
  return (
    <div className="vz-chat-composer-bar">
      <SavedPrompts library={api.prompts} text={text} onInsert={onInsert} />
      {text.length > 0 && problem !== null ? <span className="vz-chat-limit">{problem}</span> : null}
      {activePlan && turn === null ? (
        <button
          type="button"
          disabled={problem !== null || sending}
          onClick={() => onSend({ kind: "revise", planId: activePlan.id, revision: activePlan.revision })}
        >
          Revise plan
        </button>
      ) : null}
      {turn !== null ? (
        <button type="button" className="vz-chat-stop" onClick={onStop}>
          <Square aria-hidden />
          Stop
        </button>
      ) : (
        <button type="submit" className="vz-chat-send" disabled={problem !== null || sending}>
          <SendHorizontal aria-hidden />
          Send
        </button>
      )}
    </div>
  );
}
