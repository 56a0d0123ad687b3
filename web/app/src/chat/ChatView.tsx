// One chat: its title and settings, the transcript, the approval waiting for
// the user, the proposed plan, and the composer with send and stop.

import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { Pencil, SendHorizontal, Square } from "lucide-react";

import type { Failure } from "../bridge/failure";
import { ActionMenu, type MenuAction } from "./ActionMenu";
import type { ChatApi, PlanAction } from "./chat_api";
import type { ChatCopies } from "./chat_copies";
import { ChatItems, type TranscriptScroll } from "./ChatItems";
import type { ChatRuns, FollowedTurn } from "./chat_runs";
import { shownTitle } from "./chat_titles";
import {
  type ApprovalDecision,
  type ChatThread,
  type RunMode,
  approvalOf,
  effortChoices,
  effortOptions,
  kChatProviders,
  plansOf,
  providerLabels,
  runModeLabels,
  usageOf,
} from "./chat_types";
import { AttachmentBar, carriesFiles, droppedPaths, takesAttachments, useStagedAttachments } from "./Attachments";
import { promptProblem } from "./composer_limits";
import { FailureLine } from "./FailureLine";
import { engineState, kProviderEngines, programLabel, useEngineAvailability } from "./chat_engines";
import { Markdown } from "./Markdown";
import { ModelPicker } from "./ModelPicker";
import { SavedPrompts, insertAtCaret } from "./SavedPrompts";
import { viewTurnsOf } from "./turn_reads";
import { markChatShown } from "./chat_warmup";
import { usageLine } from "./number_format";
import { insertAtCursor } from "../shared/insert_at_cursor";
import { useDictation } from "../voice/Dictation";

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
  const [stored, setStored] = useState<ChatThread | null>(null);
  const [loadFailure, setLoadFailure] = useState<Failure | null>(null);
  const turn = useFollowedTurn(runs, threadId);
  const [fileFailure, setFileFailure] = useState<string | null>(null);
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
  useRunningTurn(api, runs, stored, threadId, turn);

  useEffect(() => {
    // Another chat's copy is never shown; a turn that ended here is kept
    // until the stored chat is read.
    setStored((current) => (current?.id === threadId ? current : null));
    void reload();
  }, [reload, threadId]);

  // Once the turn has ended, read the stored chat, then again when its
  // generated title is in. Until the stored chat is read, the turn is shown
  // as it ended: taken in the render that sees the end, so that no frame
  // shows the chat as it was read before the turn.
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
  // A path shown as a link opens in the Files pane of the chat's workspace.
  const followFile = (target: EventTarget) => {
    const path = target instanceof Element ? target.closest("[data-file-link]")?.getAttribute("data-file-link") : null;
    if (path === null || path === undefined) return;
    if (thread.workspaceId === undefined) return setFileFailure("This chat is not in a workspace, so its paths open no files.");
    void api.openFile(thread.workspaceId, path).then(setFileFailure);
  };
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

// A chat read while a turn runs that this window did not start is followed
// like the window's own: its updates and its Stop.
function useRunningTurn(api: ChatApi, runs: ChatRuns, stored: ChatThread | null, threadId: string, turn: FollowedTurn | null) {
  const running = stored !== null && stored.id === threadId && (stored.status === "running" || stored.status === "waiting");
  const followed = turn !== null && turn.ended === null;
  const loaded = running ? stored : null;
  useEffect(() => {
    if (loaded === null || followed) return;
    let current = true;
    void api.liveRuns().then((listed) => {
      if (!current || !listed.ok) return;
      const row = listed.value.find((run) => run.threadId === loaded.id);
      if (row !== undefined) void runs.adopt(row.runId, loaded);
    });
    return () => {
      current = false;
    };
  }, [api, runs, loaded, followed]);
}

// A turn's news is shown as a transition: rendering a long reply as it
// grows gives way to what the user does meanwhile (typing here or in
// another pane), rather than holding the page until it is done. News is
// taken at most once a frame: what comes before the next frame waits for
// it, and only the newest of it is rendered. The turn's end is taken at
// once, drawn frames or not.
function useFollowedTurn(runs: ChatRuns, threadId: string): FollowedTurn | null {
  const [turn, setTurn] = useState(() => runs.turn(threadId));
  useEffect(() => {
    setTurn(runs.turn(threadId));
    let frame: number | null = null;
    let held: FollowedTurn | null = null;
    const take = (next: FollowedTurn) => startTransition(() => setTurn(next));
    const gate = () => {
      frame = requestAnimationFrame(() => {
        frame = null;
        if (held === null) return;
        take(held);
        held = null;
        gate();
      });
    };
    const stop = runs.subscribe(threadId, (next) => {
      if (next.ended !== null && frame !== null) {
        cancelAnimationFrame(frame);
        frame = null;
        held = null;
      }
      if (frame !== null) {
        held = next;
        return;
      }
      take(next);
      if (next.ended === null) gate();
    });
    return () => {
      stop();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [runs, threadId]);
  return turn;
}

interface HeaderProps {
  api: ChatApi;
  thread: ChatThread;
  running: boolean;
  // The last turn that ended here, so the models are read again after it.
  endedRun: string | null;
  onThread(thread: ChatThread): void;
  onReload(): void;
  runSettings: boolean;
  menuActions?: readonly MenuAction[];
}

function ChatHeader({ api, thread, running, endedRun, onThread, onReload, runSettings, menuActions }: HeaderProps) {
  const availability = useEngineAvailability();
  const [title, setTitle] = useState<string | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const usage = usageLine(usageOf(thread.usage));
  const shown = shownTitle(thread.title, thread.titleOrigin);

  const settle = (outcome: { ok: true; value: ChatThread } | { ok: false; failure: Failure }) => {
    if (outcome.ok) {
      setFailure(null);
      onThread(outcome.value);
      return true;
    }
    setFailure(outcome.failure);
    return false;
  };
  const effort = effortOptions[thread.provider];
  const choices = effortChoices(thread.provider, thread.model);
  const chosenEffort = thread.providerOptions.find((option) => option.id === effort?.id)?.value;
  // Changes go out one after another, each on the chat as the one before it
  // left it: a second change made before the first is answered would
  // otherwise carry a revision that is already stale.
  const latest = useRef(thread);
  const given = useRef(thread);
  if (given.current !== thread) {
    given.current = thread;
    latest.current = thread;
  }
  const queue = useRef<Promise<void>>(Promise.resolve());
  const enqueue = (change: (current: ChatThread) => Promise<{ ok: true; value: ChatThread } | { ok: false; failure: Failure }>) => {
    const next = queue.current.then(async () => {
      const outcome = await change(latest.current);
      if (outcome.ok) latest.current = outcome.value;
      return settle(outcome);
    });
    queue.current = next.then(() => undefined, () => undefined);
    return next;
  };
  const rename = async (text: string) => {
    if (await enqueue((current) => api.rename(current.id, current.revision, text))) setTitle(null);
  };
  const configure = (change: {
    provider?: string;
    mode?: RunMode;
    plan?: boolean;
    providerOptions?: { id: string; value: string | boolean }[];
    model?: string | null;
  }) => {
    return enqueue((current) =>
      api.configure(current, { provider: current.provider, mode: current.mode, plan: current.plan, ...change }),
    );
  };

  return (
    <header className="vz-chat-header">
      <div className="vz-chat-header-line">
      {title === null ? (
        <div className="vz-chat-title-line">
          <h1 className="vz-chat-title" title={shown}>
            {shown}
          </h1>
          <button
            type="button"
            className="vz-chat-title-edit vz-icon-action"
            aria-label="Rename"
            title="Rename"
            onClick={() => setTitle(shown)}
            disabled={running}
          >
            <Pencil aria-hidden />
          </button>
        </div>
      ) : (
        <form
          className="vz-chat-rename"
          onSubmit={(event) => {
            event.preventDefault();
            void rename(title);
          }}
        >
          <input
            aria-label="Chat title"
            value={title}
            autoFocus
            onChange={(event) => setTitle(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") setTitle(null);
            }}
          />
          <button type="submit">Save</button>
          <button type="button" onClick={() => setTitle(null)}>
            Cancel
          </button>
        </form>
      )}
      <div className="vz-chat-settings" role="group" aria-label="Chat settings">
        <label>
          <span className="vz-chat-setting-name">Engine</span>
          <select
            aria-label="Engine"
            title="Engine"
            value={thread.provider}
            disabled={running}
            onChange={(event) => void configure({ provider: event.target.value })}
          >
            {kChatProviders.map((provider) => {
              const state = engineState(availability, kProviderEngines[provider]);
              return (
                <option key={provider} value={provider} disabled={provider !== thread.provider && !state.installed}>
                  {programLabel(providerLabels[provider]!, state)}
                </option>
              );
            })}
          </select>
        </label>
        <ModelPicker
          api={api}
          thread={thread}
          running={running}
          endedRun={endedRun}
          onChoose={(model, providerOptions) => void configure({ model, providerOptions })}
        />
        {runSettings ? (
          <label>
            <span className="vz-chat-setting-name">Mode</span>
            <select
              aria-label="Run mode"
              title="Run mode"
              value={thread.mode}
              disabled={running}
              onChange={(event) => void configure({ mode: event.target.value as RunMode })}
            >
              {(Object.keys(runModeLabels) as RunMode[]).map((mode) => (
                <option key={mode} value={mode}>
                  {runModeLabels[mode]}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        {runSettings && effort && choices.length > 0 ? (
          <label>
            <span className="vz-chat-setting-name">Effort</span>
            <select
              aria-label="Effort"
              title="Effort"
              value={typeof chosenEffort === "string" ? chosenEffort : ""}
              disabled={running}
              onChange={(event) =>
                void configure({ providerOptions: event.target.value ? [{ id: effort.id, value: event.target.value }] : [] })
              }
            >
              <option value="">Default</option>
              {choices.map((value) => (
                <option key={value} value={value}>
                  {value}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        <label className="vz-chat-plan-toggle">
          <input
            type="checkbox"
            aria-label="Plan mode"
            checked={thread.plan}
            disabled={running}
            onChange={(event) => void configure({ plan: event.target.checked })}
          />{" "}
          Plan first
        </label>
        {usage ? (
          <span className="vz-chat-usage" aria-label="Usage" title={usage}>
            {usage}
          </span>
        ) : null}
      </div>
      {menuActions && menuActions.length > 0 ? (
        <ActionMenu label="Chat actions" actions={menuActions} open={menuOpen} onOpenChange={setMenuOpen} />
      ) : null}
      </div>
      {failure ? <FailureLine failure={failure} onReload={onReload} /> : null}
    </header>
  );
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

interface ComposerProps {
  api: ChatApi;
  runs: ChatRuns;
  thread: ChatThread;
  turn: FollowedTurn | null;
  onReload(): void;
}

function Composer({ api, runs, thread, turn, onReload }: ComposerProps) {
  const [text, setText] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [sending, setSending] = useState(false);
  const attachments = useStagedAttachments(api, thread.id);
  const attaching = takesAttachments(thread.provider);
  // A message of attachments alone is sent as a request to review them.
  const problem = attachments.staged.length > 0 && text.trim() === "" ? null : promptProblem(text);
  const activePlan = plansOf(thread.plans).find((p) => p.id === thread.activePlanId && p.status === "ready") ?? null;
  const dictation = useDictation(api.dictation, (spoken) => setText((current) => insertAtCursor(field.current, current, spoken).value));

  const send = async (action: PlanAction | null) => {
    if (problem !== null || sending) return;
    setSending(true);
    const ids = attachments.staged.map((a) => a.resourceId);
    const outcome = await api.start(thread, text, action, ids);
    setSending(false);
    if (outcome.ok) {
      setText("");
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
        if (!attaching) return;
        event.preventDefault();
        // The web view gives the page no paths of files dropped from outside;
        // the shell tells them instead.
        const paths = droppedPaths(event.dataTransfer.getData("text/uri-list"));
        if (paths.length > 0) void attachments.drop(paths);
        else if (carriesFiles([...event.dataTransfer.types])) void attachments.dropTold();
      }}
    >
      {attaching ? <AttachmentBar attachments={attachments} /> : null}
      {dictation.pill}
      <textarea
        ref={field}
        aria-label="Message"
        value={text}
        onPaste={(event) => {
          if (!attaching) return;
          const images = [...event.clipboardData.files].filter((file) => file.type.startsWith("image/"));
          if (images.length === 0) return;
          event.preventDefault();
          for (const image of images) void attachments.paste(image);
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
      <div className="vz-chat-composer-bar">
        <SavedPrompts library={api.prompts} text={text} onInsert={(content) => setText(insertAtCaret(field.current, text, content))} />
        {text.length > 0 && problem !== null ? <span className="vz-chat-limit">{problem}</span> : null}
        {activePlan && turn === null ? (
          <button
            type="button"
            disabled={problem !== null || sending}
            onClick={() => void send({ kind: "revise", planId: activePlan.id, revision: activePlan.revision })}
          >
            Revise plan
          </button>
        ) : null}
        {turn !== null ? (
          <button type="button" className="vz-chat-stop" onClick={() => void stop()}>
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
      {failure ? <FailureLine failure={failure} onReload={onReload} /> : null}
    </form>
  );
}

