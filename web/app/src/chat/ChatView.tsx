// One chat: its title and settings, the transcript, the approval waiting for
// the user, the proposed plan, and the composer with send and stop.

import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import type { MenuAction } from "./ActionMenu";
import type { ChatApi, PlanAction } from "./chat_api";
import type { ChatCopies } from "./chat_copies";
import { ChatItems, type TranscriptScroll } from "./ChatItems";
import type { ChatRuns, FollowedTurn } from "./chat_runs";
import { shownTitle } from "./chat_titles";
import { type ApprovalDecision, type ChatThread, approvalOf, plansOf } from "./chat_types";
import { Composer } from "./ChatComposer";
import { ChatHeader } from "./ChatHeader";
import { FailureLine } from "./FailureLine";
import { Markdown } from "./Markdown";
import { NewsPace, viewTurnsOf } from "./turn_reads";
import { markChatShown } from "./chat_warmup";

interface Props {
  api: ChatApi;
  runs: ChatRuns;
  // The newest copy of each chat, shared with every other view of it.
  copies: ChatCopies;
  threadId: string;
  // The chat changed in a way the history shows (title, pin, new turn).
  onChanged(): void;
  onOpenLink(url: string): void;
  // False where the run mode and the engine's options come from elsewhere
  // (an Agent's profile), so the chat offers only engine, model and plan.
  runSettings?: boolean;
  // Actions on the chat itself that its header offers in a menu.
  menuActions?: readonly MenuAction[];
  // Set when a search hit opened the chat: the item it came from is shown.
  reveal?: { query: string };
}

export function ChatView({ api, runs, copies, threadId, onChanged, onOpenLink, runSettings = true, menuActions, reveal }: Props) {
  const { stored, setStored, loadFailure, reload, turn, endedRun } = useShownChat(api, runs, copies, threadId, onChanged);
  const [fileFailure, setFileFailure] = useState<string | null>(null);
  const live = turn !== null && turn.ended === null ? turn : null;
  const thread = live ? live.progress.thread : stored;
  const [scroller, scroll] = useStickToBottom(thread?.items);
  // A chat shown has met the screen's styles and code: nothing left to warm.
  const shown = thread !== null;
  useEffect(() => {
    if (shown) markChatShown();
  }, [shown]);
  if (thread === null) {
    return loadFailure ? (
      <section className="vz-chat-view">
        <FailureLine failure={loadFailure} onReload={() => void reload()} />
      </section>
    ) : (
      <p className="vz-loading">Loading the chat…</p>
    );
  }
  const followFile = (target: EventTarget) => followFileLink(api, thread, target, setFileFailure);
  const replace = (next: ChatThread) => {
    setStored(next);
    copies.publish(next);
    onChanged();
  };
  return (
    <section className="vz-chat-view" aria-label={shownTitle(thread.title, thread.titleOrigin)} data-thread-id={thread.id} data-status={thread.status}>
      <ChatHeader
        api={api}
        thread={thread}
        running={live !== null}
        endedRun={endedRun}
        onThread={replace}
        onReload={() => void reload()}
        runSettings={runSettings}
        menuActions={menuActions}
      />
      <div
        className="vz-chat-scroll"
        ref={scroller}
        onClick={(event) => followFile(event.target)}
        onKeyDown={(event) => event.key === "Enter" && followFile(event.target)}
      >
        {fileFailure !== null ? (
          <p className="vz-chat-file-failure" role="alert">
            {fileFailure}
          </p>
        ) : null}
        <ChatItems items={thread.items} onOpenLink={onOpenLink} scroll={scroll} reveal={reveal} />
        {live ? <ApprovalCard api={api} turn={live} /> : null}
        <PlanCard api={api} runs={runs} thread={thread} running={live !== null} onOpenLink={onOpenLink} />
      </div>
      {turn?.ended?.failure ? <FailureLine failure={turn.ended.failure} onReload={() => void reload()} /> : null}
      <Composer api={api} runs={runs} thread={thread} turn={live} onReload={() => void reload()} />
    </section>
  );
}

// A path shown as a link opens in the Files pane of the chat's workspace.
function followFileLink(api: ChatApi, thread: ChatThread, target: EventTarget, setFailure: (failure: string | null) => void) {
  const path = target instanceof Element ? target.closest("[data-file-link]")?.getAttribute("data-file-link") : null;
  if (path === null || path === undefined) return;
  if (thread.workspaceId === undefined) return setFailure("This chat is not in a workspace, so its paths open no files.");
  void api.openFile(thread.workspaceId, path).then(setFailure);
}

// The stored chat and the turn followed on it: read again when the chat
// changes elsewhere and when a turn ends.
function useShownChat(api: ChatApi, runs: ChatRuns, copies: ChatCopies, threadId: string, onChanged: () => void) {
  const [stored, setStored] = useState<ChatThread | null>(null);
  const [loadFailure, setLoadFailure] = useState<Failure | null>(null);
  const turn = useFollowedTurn(runs, threadId);
  useEffect(() => viewTurnsOf(threadId), [threadId]);

  // A read answered after a change made elsewhere is older than that change
  // and is dropped (chat_copies.ts).
  const reload = useCallback(
    async (waitForTitle = false) => {
      const mark = copies.mark(threadId);
      const outcome = await api.load(threadId, waitForTitle);
      if (outcome.ok) {
        if (copies.offer(outcome.value, mark)) setStored(outcome.value);
        setLoadFailure(null);
      } else {
        setLoadFailure(outcome.failure);
      }
      return outcome.ok;
    },
    [api, copies, threadId],
  );
  useEffect(() => copies.subscribe(threadId, setStored), [copies, threadId]);
  useTurnsStartedElsewhere(runs, threadId);

  useEffect(() => {
    // Another chat's copy is never shown; a turn that ended here is kept
    // until the stored chat is read.
    setStored((current) => (current?.id === threadId ? current : null));
    void reload();
  }, [reload, threadId]);
  const endedRun = useEndedTurn(turn, reload, onChanged, setStored);
  return { stored, setStored, loadFailure, reload, turn, endedRun };
}

// Once the turn has ended, read the stored chat, then again when its
// generated title is in. Until the stored chat is read, the turn is shown
// as it ended: taken in the render that sees the end, so that no frame
// shows the chat as it was read before the turn.
function useEndedTurn(
  turn: FollowedTurn | null,
  reload: (waitForTitle?: boolean) => Promise<boolean>,
  onChanged: () => void,
  setStored: (thread: ChatThread) => void,
): string | null {
  const endedRun = turn?.ended ? turn.runId : null;
  const [settledRun, setSettledRun] = useState<string | null>(null);
  if (endedRun !== null && endedRun !== settledRun) {
    setSettledRun(endedRun);
    setStored(turn!.progress.thread);
  }
  useEffect(() => {
    if (endedRun === null) return;
    let current = true;
    void (async () => {
      await reload();
      onChanged();
      if (!current) return;
      if (await reload(true)) onChanged();
    })();
    return () => {
      current = false;
    };
    // onChanged is the screen's refresh; a new function each render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [endedRun, reload]);
  return endedRun;
}

// Keeps the newest item in view while the user has not scrolled up. The
// scrolling element is kept as state, so that a list that needs it (the
// virtual list) renders again with it before the first frame. A scroll to
// where the view was last put is the view's own and says nothing of the
// user: the reply may have grown again by the time it is told.
// The end is followed once per frame, from a frame callback: the height it
// reads is laid out there for the frame anyway, so however many changes
// come between two frames, the page lays the transcript out once for them.
function useStickToBottom(items: unknown): [(element: HTMLDivElement | null) => void, TranscriptScroll] {
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  const stuck = useRef(true);
  const put = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  useEffect(() => {
    if (element === null) return;
    const onScroll = () => {
      if (put.current !== null && Math.abs(element.scrollTop - put.current) < 1) return;
      put.current = null;
      stuck.current = element.scrollHeight - element.scrollTop - element.clientHeight < 48;
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      element.removeEventListener("scroll", onScroll);
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
  }, [element]);
  const scroll = useMemo<TranscriptScroll>(
    () => ({
      element,
      following: () => stuck.current,
      leave: () => {
        stuck.current = false;
      },
      follow: () => {
        if (element === null || !stuck.current || frame.current !== null) return;
        frame.current = requestAnimationFrame(() => {
          frame.current = null;
          if (!stuck.current) return;
          element.scrollTop = element.scrollHeight;
          put.current = element.scrollTop;
        });
      },
    }),
    [element],
  );
  useLayoutEffect(scroll.follow, [items, scroll]);
  return [setElement, scroll];
}

// A turn that starts on the chat while it is shown, wherever it was
// started, is followed like the window's own: its updates and its Stop.
function useTurnsStartedElsewhere(runs: ChatRuns, threadId: string) {
  useEffect(() => runs.watch(threadId), [runs, threadId]);
}

// A turn's news is shown as a transition: rendering a long reply as it
// grows gives way to what the user does meanwhile (typing here or in
// another pane), rather than holding the page until it is done. News is
// taken at a frame, at most every other frame: each frame that shows more
// of the reply is composited whole, which a window drawn in software pays
// for as much as for a frame of any size, so a reply shown at half the
// frame rate leaves the panes beside it the frames they need. Nor is news
// that came before a key shown just after it (turn_reads.ts), while the
// key's echo is on its way to the screen. What comes meanwhile waits, and
// only the newest of it is rendered. The turn's end is taken at once, drawn
// frames or not.
function useFollowedTurn(runs: ChatRuns, threadId: string): FollowedTurn | null {
  const [turn, setTurn] = useState(() => runs.turn(threadId));
  useEffect(() => {
    setTurn(runs.turn(threadId));
    const pace = new NewsPace<FollowedTurn>((next) => startTransition(() => setTurn(next)));
    const stop = runs.subscribe(threadId, (next) => pace.offer(next, next.ended !== null));
    return () => {
      stop();
      pace.stop();
    };
  }, [runs, threadId]);
  return turn;
}

const kDecisions: [ApprovalDecision, string][] = [
  ["allowOnce", "Allow once"],
  ["allowForSession", "Allow for this chat"],
  ["deny", "Deny"],
  ["denyAndStop", "Deny and stop"],
];

function ApprovalCard({ api, turn }: { api: ChatApi; turn: FollowedTurn }) {
  const approval = approvalOf(turn.progress.thread.pendingApproval);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [sent, setSent] = useState<string | null>(null);
  if (approval === null) return null;
  return (
    <div className="vz-chat-approval" role="group" aria-label="Approval" data-risk={approval.risk}>
      <p className="vz-chat-approval-title">
        <strong>{approval.toolName}</strong> {approval.title}
      </p>
      {approval.detail ? <pre className="vz-chat-approval-detail">{approval.detail}</pre> : null}
      <p className="vz-chat-approval-risk">
        Risk: {approval.risk}
        {approval.impact ? ` · ${approval.impact}` : ""}
      </p>
      <div className="vz-chat-approval-answers">
        {kDecisions.map(([decision, label]) => (
          <button
            key={decision}
            type="button"
            disabled={sent === approval.id}
            onClick={async () => {
              setSent(approval.id);
              const outcome = await api.respond(turn.threadId, turn.runId, approval.id, decision);
              setFailure(outcome.ok ? null : outcome.failure);
              if (!outcome.ok) setSent(null);
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {failure ? <FailureLine failure={failure} /> : null}
    </div>
  );
}

interface PlanProps {
  api: ChatApi;
  runs: ChatRuns;
  thread: ChatThread;
  running: boolean;
  onOpenLink(url: string): void;
}

function PlanCard({ api, runs, thread, running, onOpenLink }: PlanProps) {
  const [failure, setFailure] = useState<Failure | null>(null);
  const plans = plansOf(thread.plans);
  const plan = plans.find((p) => p.id === thread.activePlanId) ?? null;
  if (plan === null) return null;
  const implement = async () => {
    const action: PlanAction = { kind: "implement", planId: plan.id, revision: plan.revision };
    const outcome = await api.start(thread, "Implement the plan.", action);
    if (outcome.ok) runs.follow(outcome.value.runId, outcome.value.thread);
    setFailure(outcome.ok ? null : outcome.failure);
  };
  return (
    <div className="vz-chat-plan" role="group" aria-label="Plan">
      <p className="vz-chat-plan-head">
        Proposed plan · revision {plan.revision} · {plan.status}
      </p>
      <Markdown text={plan.markdown} onOpenLink={onOpenLink} />
      {plan.status === "ready" ? (
        <p className="vz-chat-plan-actions">
          <button type="button" disabled={running} onClick={() => void implement()}>
            Implement
          </button>{" "}
          <span className="vz-muted">To revise it, write what to change and choose Revise plan.</span>
        </p>
      ) : null}
      {failure ? <FailureLine failure={failure} /> : null}
    </div>
  );
}

