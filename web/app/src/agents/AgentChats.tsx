// An Agent's chats: a strip of tabs in the order the user gives them (by
// dragging a tab or with Alt+Left and Alt+Right), a new chat, the open
// chat in the chat screens' own view, its archive and delete, and the
// Agent's archive shelf and transcript search.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { Archive, Plus, Trash2 } from "lucide-react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { type Runner, useMachine } from "../shared/screen_machine";
import { ArchiveShelf, TranscriptSearch } from "../chat/ChatSidePanels";
import { shownTitle } from "../chat/chat_titles";
import type { ChatRuns } from "../chat/chat_runs";
import { ChatView } from "../chat/ChatView";
import { FailureLine } from "../chat/FailureLine";
import "../chat/chat.css";
import { useOnScreen } from "../shell/on_screen";
import { viewOpenChat } from "../shell/usage_meter";
import type { AgentChatHistory, AgentChatSummary } from "./agent_types";
import type { AgentChatApi } from "./agent_chat_api";
import { type EarlyChats, agentChatState } from "./agent_chat_state";
import { type AgentChatsEffect, type AgentChatsEvent, type AgentChatsState, reduceAgentChats, startAgentChats, tabsOf } from "./agent_chats_reducer";
import { TabStrip } from "./AgentChatTabs";
import { openChatOfAgent } from "./agent_open";
import { afterPaint } from "./after_paint";
import { showTurnsOf } from "./turn_pace";

interface Props {
  client: CommandClient;
  agentId: string;
  // The chats already asked for (readAgentChats), taken by the first
  // showing only: a later one reads them again.
  read?: EarlyChats | null;
  // Called when a chat's turn changed what the rest of the screen shows.
  onActivity(): void;
}


// Calls the core for the section and keeps the Agent's open chat. The
// first read takes the early read when it is still out.
function chatsRunner(parts: ReturnType<typeof agentChatState>, agentId: string, early: EarlyChats | null): Runner<AgentChatsEffect, AgentChatsEvent> {
  const { api, runs, copies } = parts;
  const history = () => {
    if (early === null || early.taken) return api.history();
    early.taken = true;
    return early.reply;
  };
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "readHistory":
          void history().then((outcome) => dispatch({ kind: "read", outcome }));
          return;
        case "remember":
          if (effect.id === null) openChatOfAgent.delete(agentId);
          else openChatOfAgent.set(agentId, effect.id);
          return;
        case "reorder":
          void api.reorderTabs(effect.ids).then((outcome) => dispatch({ kind: "reordered", outcome }));
          return;
        case "create":
          void api.createChat().then((outcome) => dispatch({ kind: "created", outcome }));
          return;
        case "forget":
          runs.forget(effect.id);
          copies.forget(effect.id);
      }
    },
  };
}

// Chats read early and already in are taken by the first render.
function takeSettled(read: EarlyChats | null): Outcome<AgentChatHistory> | null {
  if (read === null || read.taken || read.settled === null) return null;
  read.taken = true;
  return read.settled;
}

export function AgentChats({ client, agentId, read = null, onActivity }: Props) {
  const parts = useMemo(() => agentChatState(client, agentId), [client, agentId]);
  const [state, dispatch] = useMachine(
    reduceAgentChats,
    () => startAgentChats(takeSettled(read), openChatOfAgent.get(agentId) ?? null),
    () => chatsRunner(parts, agentId, read),
  );
  const { history, failure, panel, linkFailure, viewShown } = state;
  const shelf = tabsOf(state);
  const { tabs, shownId } = shelf;
  const refresh = useCallback(() => dispatch({ kind: "refresh" }), [dispatch]);
  // The open chat's turn is read once a frame; the others' less often.
  const viewedId = panel === "chats" && viewShown ? shownId : null;
  useViewedChat(client, history !== null, viewShown, viewedId, dispatch);
  useChatsStartedElsewhere(parts.runs, history === null ? null : shelf.summaries, refresh);

  return (
    <div className="vz-agents-chats">
      <div className="vz-agents-chat-bar">
        <TabStrip
          tabs={tabs}
          openId={shownId}
          onOpen={(id) => dispatch({ kind: "open", id })}
          onMove={(id, index) => dispatch({ kind: "move", id, index })}
        />
        <button type="button" className="vz-agents-chat-new vz-icon-action" aria-label="New chat" title="New chat" onClick={() => dispatch({ kind: "newChat" })}>
          <Plus aria-hidden />
        </button>
        <div className="vz-chat-tabs" role="tablist" aria-label="Chat lists">
          {(["archive", "search"] as const).map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={panel === name}
              onClick={() => dispatch({ kind: "panel", panel: name })}
            >
              {name === "archive" ? "Archive" : "Search"}
            </button>
          ))}
        </div>
      </div>
      {failure ? <FailureLine failure={failure} onReload={refresh} /> : null}
      {history?.recoveryMessage ? (
        <p className="vz-chat-notice" role="status">
          {history.recoveryMessage}
        </p>
      ) : null}
      {linkFailure ? <FailureLine failure={linkFailure} /> : null}
      <ChatsBody parts={parts} agentId={agentId} state={state} shelf={shelf} dispatch={dispatch} refresh={refresh} onActivity={onActivity} />
    </div>
  );
}

// Once the chats are listed the open chat is shown after a paint; the chat
// in front has its turns read once a frame, and the window's notification
// centre and plan-usage meter are told of it.
function useViewedChat(client: CommandClient, listed: boolean, viewShown: boolean, viewedId: string | null, dispatch: (event: AgentChatsEvent) => void) {
  useEffect(() => (listed && !viewShown ? afterPaint(() => dispatch({ kind: "painted" })) : undefined), [listed, viewShown, dispatch]);
  useEffect(() => (viewedId === null ? undefined : showTurnsOf(viewedId)), [viewedId]);
  useOnScreen({ agentFace: { section: "chats", threadId: viewedId } });
  useEffect(() => {
    void viewOpenChat(client, viewedId);
    return () => void viewOpenChat(client, null);
  }, [client, viewedId]);
}

// A chat of the Agent that starts running elsewhere (a routine's run, a
// mail wake, the phone) joins the strip as it starts.
function useChatsStartedElsewhere(runs: ChatRuns, listed: ReadonlyMap<string, unknown> | null, refresh: () => void) {
  const known = useRef(listed);
  known.current = listed;
  useEffect(() => {
    const asked = new Set<string>();
    return runs.onLive((live) => {
      const held = known.current;
      if (held === null) return;
      const fresh = live.filter((run) => !held.has(run.threadId) && !asked.has(run.threadId));
      if (fresh.length === 0) return;
      for (const run of fresh) asked.add(run.threadId);
      refresh();
    });
  }, [runs, refresh]);
}

interface BodyProps {
  parts: ReturnType<typeof agentChatState>;
  agentId: string;
  state: AgentChatsState;
  shelf: ReturnType<typeof tabsOf>;
  dispatch(event: AgentChatsEvent): void;
  refresh(): void;
  onActivity(): void;
}

// Under the bar: the archive shelf, the transcript search, or the open chat.
function ChatsBody({ parts, agentId, state, shelf, dispatch, refresh, onActivity }: BodyProps) {
  const { api, runs, copies } = parts;
  const { panel, confirmingDelete, removing, viewShown } = state;
  const { summaries, shownId } = shelf;
  if (panel === "archive") {
    return (
      <div className="vz-agents-chat-panel">
        <ArchiveShelf api={api} onRestored={(id) => dispatch({ kind: "restored", id })} />
      </div>
    );
  }
  if (panel === "search") {
    return (
      <div className="vz-agents-chat-panel">
        <TranscriptSearch api={api} profileId={agentId} onOpen={(id) => dispatch({ kind: "open", id })} />
      </div>
    );
  }
  if (!viewShown) return <div className="vz-agents-chat-open" />;
  if (shownId === null) return <p className="vz-empty vz-chat-placeholder">No chats with this Agent yet. Start one with +.</p>;
  return (
    <div className="vz-agents-chat-open">
      <ChatRemoval
        key={shownId}
        api={api}
        summary={summaries.get(shownId)!}
        confirming={confirmingDelete}
        onConfirming={(on) => dispatch({ kind: "confirming", on })}
        removing={removing}
        onSettled={() => dispatch({ kind: "removalSettled" })}
        onRemoved={(next) => dispatch({ kind: "removed", id: shownId, history: next })}
      />
      <ChatView
        key={shownId}
        api={api}
        runs={runs}
        copies={copies}
        threadId={shownId}
        runSettings={false}
        menuActions={[
          { label: "Archive chat", icon: Archive, onSelect: () => dispatch({ kind: "remove", id: shownId, remove: false }) },
          { label: "Delete chat", icon: Trash2, danger: true, onSelect: () => dispatch({ kind: "confirming", on: true }) },
        ]}
        onChanged={() => {
          refresh();
          onActivity();
        }}
        onOpenLink={(url) => void api.openLink(url).then((outcome) => dispatch({ kind: "linkOpened", outcome }))}
      />
    </div>
  );
}

interface RemovalProps {
  api: AgentChatApi;
  summary: AgentChatSummary;
  confirming: boolean;
  onConfirming(confirming: boolean): void;
  // An archive or a confirmed delete to carry out now.
  removing: { id: string; remove: boolean } | null;
  // The removal asked for has been carried out (or refused).
  onSettled(): void;
  onRemoved(history: AgentChatHistory): void;
}

// Archive and delete of the open chat, chosen in its header's menu, act on
// its current revision, read just before; a delete asks first.
function ChatRemoval({ api, summary, confirming, onConfirming, removing, onSettled, onRemoved }: RemovalProps) {
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const act = useCallback(
    async (remove: boolean) => {
      setBusy(true);
      const loaded = await api.load(summary.id);
      const outcome = loaded.ok
        ? await (remove ? api.remove(summary.id, loaded.value.revision) : api.archive(summary.id, loaded.value.revision))
        : loaded;
      setBusy(false);
      onConfirming(false);
      onSettled();
      if (!outcome.ok) {
        setFailure(outcome.failure);
        return;
      }
      setFailure(null);
      onRemoved(outcome.value.history);
    },
    // The callbacks are the strip's, new each render; the chat is what counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api, summary.id],
  );
  const asked = useRef<object | null>(null);
  useEffect(() => {
    if (removing === null || removing.id !== summary.id || asked.current === removing) return;
    asked.current = removing;
    void act(removing.remove);
  }, [removing, summary.id, act]);
  if (!confirming && failure === null) return null;
  return (
    <div className="vz-agents-chat-actions" role="group" aria-label="Chat actions">
      {confirming ? (
        <span role="group" aria-label="Confirm delete">
          Delete “{shownTitle(summary.title)}” for good?{" "}
          <button type="button" className="vz-danger" disabled={busy} onClick={() => void act(true)}>
            Delete chat
          </button>{" "}
          <button type="button" onClick={() => onConfirming(false)}>
            Keep
          </button>
        </span>
      ) : null}
      {failure ? <FailureLine failure={failure} /> : null}
    </div>
  );
}
