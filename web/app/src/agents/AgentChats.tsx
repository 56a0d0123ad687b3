// An Agent's chats: a strip of tabs in the order the user gives them (by
// dragging a tab or with Alt+Left and Alt+Right), a new chat, the open
// chat in the chat screens' own view, its archive and delete, and the
// Agent's archive shelf and transcript search.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { Archive, Plus, Trash2 } from "lucide-react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { type Runner, useMachine } from "../shared/screen_machine";
import { ArchiveShelf, TranscriptSearch } from "../chat/ChatSidePanels";
import { shownTitle } from "../chat/chat_titles";
import { ChatView } from "../chat/ChatView";
import { FailureLine } from "../chat/FailureLine";
import "../chat/chat.css";
import { useOnScreen } from "../shell/on_screen";
import { viewOpenChat } from "../shell/usage_meter";
import type { AgentChatHistory, AgentChatSummary } from "./agent_types";
import type { AgentChatApi } from "./agent_chat_api";
import { type EarlyChats, agentChatState } from "./agent_chat_state";
import { type AgentChatsEffect, type AgentChatsEvent, reduceAgentChats, startAgentChats, tabsOf } from "./agent_chats_reducer";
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
  const { api, runs, copies } = parts;
  const [state, dispatch] = useMachine(
    reduceAgentChats,
    () => startAgentChats(takeSettled(read), openChatOfAgent.get(agentId) ?? null),
    () => chatsRunner(parts, agentId, read),
  );
  const { history, failure, panel, linkFailure, confirmingDelete, removing, viewShown } = state;
  const { summaries, tabs, shownId } = tabsOf(state);
  const refresh = useCallback(() => dispatch({ kind: "refresh" }), [dispatch]);
  const listed = history !== null;
  useEffect(() => (listed && !viewShown ? afterPaint(() => dispatch({ kind: "painted" })) : undefined), [listed, viewShown, dispatch]);
  // The open chat's turn is read once a frame; the others' less often.
  const viewedId = panel === "chats" && viewShown ? shownId : null;
  useEffect(() => (viewedId === null ? undefined : showTurnsOf(viewedId)), [viewedId]);
  // The window tells the notification centre which Agent chat is in front.
  useOnScreen({ agentFace: { section: "chats", threadId: viewedId } });
  // The plan-usage meter shows the account of the Agent's chat in front.
  useEffect(() => {
    void viewOpenChat(client, viewedId);
    return () => void viewOpenChat(client, null);
  }, [client, viewedId]);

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
      {panel === "archive" ? (
        <div className="vz-agents-chat-panel">
          <ArchiveShelf
            api={api}
            onRestored={(id) => dispatch({ kind: "restored", id })}
          />
        </div>
      ) : panel === "search" ? (
        <div className="vz-agents-chat-panel">
          <TranscriptSearch
            api={api}
            profileId={agentId}
            onOpen={(id) => dispatch({ kind: "open", id })}
          />
        </div>
      ) : !viewShown ? (
        <div className="vz-agents-chat-open" />
      ) : shownId !== null ? (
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
      ) : (
        <p className="vz-empty vz-chat-placeholder">No chats with this Agent yet. Start one with +.</p>
      )}
    </div>
  );
}

interface StripProps {
  tabs: readonly AgentChatSummary[];
  openId: string | null;
  onOpen(id: string): void;
  onMove(id: string, index: number): void;
}

interface TabDrag {
  id: string;
  startX: number;
  moving: boolean;
  over: { id: string; after: boolean } | null;
}

// A tab to focus once it is in the page: one moved by the keyboard (once
// the tabs in their new order are in, with it at `to`), or the next one
// Tab goes to.
interface PendingFocus {
  id: string;
  move: { to: number; before: readonly AgentChatSummary[] } | null;
  scrolled: boolean;
}

// Above this many chats only the tabs in view are in the page.
const kVirtualAbove = 100;
const kTabEstimatePx = 120;

function TabStrip({ tabs, openId, onOpen, onMove }: StripProps) {
  const strip = useRef<HTMLDivElement | null>(null);
  const drag = useRef<TabDrag | null>(null);
  const [shown, setShown] = useState<TabDrag | null>(null);
  const suppressClick = useRef(false);
  const pendingFocus = useRef<PendingFocus | null>(null);
  // Renders the strip again for a focus to come (the tab order is unchanged).
  const [, setFocusing] = useState<string | null>(null);
  const virtual = tabs.length > kVirtualAbove;
  const virtualizer = useVirtualizer({
    horizontal: true,
    count: tabs.length,
    getScrollElement: () => strip.current,
    estimateSize: () => kTabEstimatePx,
    gap: 2,
    overscan: 8,
    getItemKey: (index) => tabs[index]!.id,
    // A tab is measured by the resize observer, after the frame's own
    // layout, never by asking for its width while the page is built (which
    // lays the page out once more before its first frame).
    measureElement: (element, entry, instance) => {
      const box = entry?.borderBoxSize?.[0];
      if (box) return Math.round(box.inlineSize);
      const index = instance.indexFromElement(element);
      return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? kTabEstimatePx;
    },
    enabled: virtual,
    // The strip is never wider than the window: its first tabs render with
    // the first pass.
    initialRect: { width: window.innerWidth, height: 0 },
  });

  // A tab moved by the keyboard keeps the focus, and Tab goes from tab to
  // tab. In a long strip the tab may not be among those held in the page:
  // the strip scrolls to it, and the render that brings it in focuses it.
  useEffect(() => {
    const pending = pendingFocus.current;
    // Not before the new order is in (a render already under way when the
    // key came has the old one).
    if (pending === null || tabs === pending.move?.before) return;
    const index = tabs.findIndex((t) => t.id === pending.id);
    if (index < 0 || (pending.move !== null && index !== pending.move.to)) {
      pendingFocus.current = null;
      return;
    }
    if (virtual && !virtualizer.getVirtualItems().some((item) => item.index === index)) {
      if (!pending.scrolled) virtualizer.scrollToIndex(index);
      pending.scrolled = true;
      return;
    }
    const tab = strip.current?.querySelector<HTMLElement>(`[data-thread-id="${pending.id}"]`);
    if (!tab) return;
    pendingFocus.current = null;
    tab.focus();
  });

  useEffect(() => {
    if (shown === null) return;
    const onMovePointer = (event: PointerEvent) => {
      const current = drag.current;
      if (current === null) return;
      const moving = current.moving || Math.abs(event.clientX - current.startX) > 5;
      const tab = (document.elementFromPoint(event.clientX, event.clientY) as Element | null)?.closest<HTMLElement>(
        "[data-thread-id]",
      );
      let over: TabDrag["over"] = null;
      if (tab && strip.current?.contains(tab)) {
        const box = tab.getBoundingClientRect();
        over = { id: tab.dataset.threadId!, after: event.clientX > box.left + box.width / 2 };
      }
      drag.current = { ...current, moving, over };
      setShown(drag.current);
    };
    const onUp = () => {
      const current = drag.current;
      drag.current = null;
      setShown(null);
      if (current === null || !current.moving) return;
      // The click that ends a drag opens nothing; a drag that ends
      // elsewhere gets no click, so the guard lasts only this task.
      suppressClick.current = true;
      setTimeout(() => (suppressClick.current = false), 0);
      if (current.over === null || current.over.id === current.id) return;
      const rest = tabs.filter((t) => t.id !== current.id);
      const index = rest.findIndex((t) => t.id === current.over!.id) + (current.over.after ? 1 : 0);
      if (index !== tabs.findIndex((t) => t.id === current.id)) onMove(current.id, index);
    };
    window.addEventListener("pointermove", onMovePointer);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
    return () => {
      window.removeEventListener("pointermove", onMovePointer);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
    };
    // Listeners live for one drag.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown !== null]);

  const inView = virtual ? virtualizer.getVirtualItems() : null;
  const buttons = (inView ? inView.map((item) => item.index) : tabs.map((_, index) => index)).map((index) => {
    const tab = tabs[index]!;
    return (
      <button
        key={tab.id}
        type="button"
        role="tab"
        data-index={virtual ? index : undefined}
        ref={virtual ? virtualizer.measureElement : undefined}
        data-thread-id={tab.id}
        data-status={tab.status}
        data-drop={shown?.moving && shown.over?.id === tab.id ? (shown.over.after ? "after" : "before") : undefined}
        aria-selected={tab.id === openId}
        aria-keyshortcuts="Alt+ArrowLeft Alt+ArrowRight"
        className="vz-agents-chat-tab"
        onPointerDown={(event) => {
          if (event.button !== 0) return;
          drag.current = { id: tab.id, startX: event.clientX, moving: false, over: null };
          setShown(drag.current);
        }}
        onClick={() => {
          if (suppressClick.current) {
            suppressClick.current = false;
            return;
          }
          onOpen(tab.id);
        }}
        onKeyDown={(event) => {
          if (event.key === "Tab" && inView && !event.altKey && !event.ctrlKey && !event.metaKey) {
            // The next tab may not be in the page yet: the focus goes to it,
            // not past the strip.
            const next = tabs[index + (event.shiftKey ? -1 : 1)];
            if (next === undefined || inView.some((item) => item.key === next.id)) return;
            event.preventDefault();
            pendingFocus.current = { id: next.id, move: null, scrolled: false };
            setFocusing(next.id);
            return;
          }
          if (!event.altKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
          event.preventDefault();
          const to = index + (event.key === "ArrowLeft" ? -1 : 1);
          if (to < 0 || to >= tabs.length) return;
          pendingFocus.current = { id: tab.id, move: { to, before: tabs }, scrolled: false };
          onMove(tab.id, to);
        }}
      >
        {shownTitle(tab.title)}
        {tab.status === "running" || tab.status === "waiting" ? <span className="vz-agents-chat-running" aria-label="running" /> : null}
      </button>
    );
  });
  // A long strip holds the tabs in view between the room of those before and
  // after them, so it scrolls as if it held them all.
  const before = inView?.[0]?.start ?? 0;
  const after = inView && inView.length > 0 ? virtualizer.getTotalSize() - inView[inView.length - 1]!.end : 0;
  return (
    <div className="vz-agents-chat-strip" role="tablist" aria-label="Agent chats" ref={strip} data-count={tabs.length}>
      {inView ? (
        <div className="vz-agents-chat-run" style={{ paddingLeft: before, paddingRight: after }}>
          {buttons}
        </div>
      ) : (
        buttons
      )}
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
