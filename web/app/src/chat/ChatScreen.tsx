// The Chat screen: the history of general chats (with the archive shelf and
// search beside it), the chats running now, a new chat, and the open chat.

import { useCallback, useEffect, useMemo, useState } from "react";

import { Globe, X } from "lucide-react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { ChatBrowserPane, chatMayBrowse } from "../browser/ChatBrowser";
import { type ChatBrowser, chatBrowserOf, closeChatBrowser, openChatBrowser } from "../browser/pane_memory";
import type { ChatApi } from "./chat_api";
import type { ChatCopies } from "./chat_copies";
import { ChatHistoryList, type HistoryActions } from "./ChatHistoryList";
import type { ChatRuns } from "./chat_runs";
import { chatState } from "./chat_state";
import { titleOfListed, useTitleChanges } from "./chat_titles";
import { ArchiveShelf, RunningChats, TranscriptSearch } from "./ChatSidePanels";
import type { MenuAction } from "./ActionMenu";
import type { ChatHistory, ChatSummary, ChatThread } from "./chat_types";
import { ChatView } from "./ChatView";
import { NewChat } from "./NewChat";
import { warmChatScreen } from "./chat_warmup";
import { FailureLine } from "./FailureLine";
import { ChatEngines, useChatEngineProbe } from "./chat_engines";
import { type ThreadGrid, closeInGrid, openBeside, openInGrid } from "./thread_grid";
import { type ChatScreenEffect, type ChatScreenEvent, type ChatScreenState, type Panel, reduceChatScreen, startChatScreen } from "./chat_screen_reducer";
import { type Runner, useMachine } from "../shared/screen_machine";
import { useOnScreen } from "../shell/on_screen";
import { pageStore } from "../shell/page_store";
import { viewOpenChat } from "../shell/usage_meter";
import "./controls.css";
import "./chat.css";

export interface ChatWorkspace {
  id: string;
  displayName: string;
}

interface Props {
  client: CommandClient;
  workspaces: readonly ChatWorkspace[];
}


export { warmChatScreen } from "./chat_warmup";

// Reads the history and the stored grid, and stores the grid as it changes.
function chatScreenRunner(api: ChatApi): Runner<ChatScreenEffect, ChatScreenEvent> {
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "readHistory":
          void api.history().then((outcome) => dispatch({ kind: "historyRead", outcome }));
          return;
        case "readGrid":
          void api.loadGrid().then((outcome) => dispatch({ kind: "gridRead", outcome }));
          return;
        case "storeGrid":
          void api.saveGrid(effect.grid).then((outcome) => dispatch({ kind: "gridStored", outcome }));
      }
    },
  };
}

export default function ChatScreen({ client, workspaces }: Props) {
  const { api, runs, copies } = useMemo(() => chatState(client), [client]);
  const [state, dispatch] = useMachine(reduceChatScreen, startChatScreen, () => chatScreenRunner(api));
  const { history, grid, revealed } = state;
  const { changeGrid, setSelected, openHit, refresh, closeChat, setHistory, openLink } = useScreenCalls(api, dispatch);
  const selected = grid.focused;
  useMeterFollows(client, selected);
  useGridOnScreen(grid);
  useRunsMoveHistory(runs, refresh);
  useTitleChanges(runs, copies);
  const runningIds = new Set(runs.running().map((turn) => turn.threadId));
  const browsers = useChatBrowsers();
  const actions = useHistoryActions(api, runs, copies, setHistory, closeChat);

  const engines = useChatEngineProbe(api, pageStore(client).availability);
  useWarmOutline();

  return (
    <ChatEngines.Provider value={engines}>
    <div className="vz-chat-screen">
      <ChatSide
        api={api}
        runs={runs}
        copies={copies}
        workspaces={workspaces}
        state={state}
        dispatch={dispatch}
        runningIds={runningIds}
        actions={actions}
        onOpen={setSelected}
        onOpenBeside={(id) => changeGrid((g) => openBeside(g, id))}
        onHit={openHit}
        refresh={refresh}
      />
      <div className="vz-chat-main">
        <MainNotices state={state} />
        {grid.threadIds.length > 0 ? (
          <ChatGrid
            grid={grid}
            parts={{ client, api, runs, copies }}
            history={history}
            revealed={revealed}
            browsers={browsers}
            changeGrid={changeGrid}
            onChanged={refresh}
            onOpenLink={openLink}
          />
        ) : (
          <p className="vz-empty vz-chat-placeholder">Open a chat from the history, or start a new one.</p>
        )}
      </div>
    </div>
    </ChatEngines.Provider>
  );
}

// What the screen's parts call, the same from render to render.
function useScreenCalls(api: ChatApi, dispatch: (event: ChatScreenEvent) => void) {
  const changeGrid = useCallback((change: (grid: ThreadGrid) => ThreadGrid) => dispatch({ kind: "grid", change }), [dispatch]);
  const setSelected = useCallback((id: string) => changeGrid((g) => openInGrid(g, id)), [changeGrid]);
  const openHit = useCallback((threadId: string, query: string) => dispatch({ kind: "hit", threadId, query }), [dispatch]);
  const refresh = useCallback(() => dispatch({ kind: "refresh" }), [dispatch]);
  const closeChat = useCallback((id: string) => changeGrid((g) => closeInGrid(g, id)), [changeGrid]);
  const setHistory = useCallback((listed: ChatHistory) => dispatch({ kind: "history", history: listed }), [dispatch]);
  const openLink = useCallback(
    (url: string) => void api.openLink(url).then((outcome) => dispatch({ kind: "linkOpened", outcome })),
    [api, dispatch],
  );
  return { changeGrid, setSelected, openHit, refresh, closeChat, setHistory, openLink };
}

// The plan-usage meter shows the account of the chat in front.
function useMeterFollows(client: CommandClient, selected: string | null) {
  useEffect(() => {
    void viewOpenChat(client, selected);
    return () => void viewOpenChat(client, null);
  }, [client, selected]);
}

// The notification centre is told the chats the grid shows side by side,
// and the focused one: a turn that ends in front of the user rings nothing.
function useGridOnScreen(grid: ThreadGrid) {
  useOnScreen({ codePanes: grid.threadIds.map((id) => ({ source: "codeThread", id })), focusedPaneId: grid.focused });
}

// Shown with no chat open yet: a chat's outline is laid out a frame after
// the screen's second frame (the history drawn first), unless a chat has
// been shown by then.
function useWarmOutline() {
  useEffect(() => {
    const frame = requestAnimationFrame(warmChatScreen);
    return () => cancelAnimationFrame(frame);
  }, []);
}

// Over the open chats: a link that did not open, and the grid's troubles.
function MainNotices({ state }: { state: ChatScreenState }) {
  const { grid, gridFailure, gridNotices, linkFailure } = state;
  return (
    <>
      {linkFailure ? <FailureLine failure={linkFailure} /> : null}
      {/* Shown once the user arranges chats side by side. */}
      {gridFailure && grid.threadIds.length > 1 ? <FailureLine failure={gridFailure} /> : null}
      {gridNotices.map((notice) => (
        <p key={notice} className="vz-chat-notice" role="status">
          {notice}
        </p>
      ))}
    </>
  );
}

interface SideProps {
  api: ChatApi;
  runs: ChatRuns;
  copies: ChatCopies;
  workspaces: readonly ChatWorkspace[];
  state: ChatScreenState;
  dispatch(event: ChatScreenEvent): void;
  runningIds: ReadonlySet<string>;
  actions: HistoryActions;
  onOpen(id: string): void;
  onOpenBeside(id: string): void;
  onHit(threadId: string, query: string): void;
  refresh(): void;
}

// The side of the screen: a new chat, the history (or the archive shelf or
// the search) and the chats running now.
function ChatSide({ api, runs, copies, workspaces, state, dispatch, runningIds, actions, onOpen, onOpenBeside, onHit, refresh }: SideProps) {
  const { history, historyFailure, panel } = state;
  return (
    <aside className="vz-chat-side" aria-label="Chat history">
      <NewChat
        api={api}
        workspaces={workspaces}
        lastProvider={history?.lastProvider ?? "claude"}
        onCreated={(id) => dispatch({ kind: "created", id })}
      />
      <div className="vz-chat-tabs" role="tablist" aria-label="Chat lists">
        {(["history", "archive", "search"] as Panel[]).map((name) => (
          <button key={name} type="button" role="tab" aria-selected={panel === name} onClick={() => dispatch({ kind: "panel", panel: name })}>
            {name === "history" ? "History" : name === "archive" ? "Archive" : "Search"}
          </button>
        ))}
      </div>
      {panel === "history" ? (
        <>
          {historyFailure ? <FailureLine failure={historyFailure} onReload={refresh} /> : null}
          {history ? <HistoryNotices history={history} /> : null}
          {history ? (
            <ChatHistoryList
              summaries={history.summaries}
              selectedId={state.grid.focused}
              titleOf={(summary) => titleOfListed(runs, copies, summary)}
              runningIds={runningIds}
              onOpen={onOpen}
              onOpenBeside={onOpenBeside}
              actions={actions}
            />
          ) : null}
        </>
      ) : panel === "archive" ? (
        <ArchiveShelf api={api} onRestored={refresh} />
      ) : (
        <TranscriptSearch api={api} onOpen={onHit} />
      )}
      <RunningChats api={api} runs={runs} copies={copies} onOpen={onOpen} />
    </aside>
  );
}

// A turn that starts or ends moves its chat in the history.
function useRunsMoveHistory(runs: ChatRuns, refresh: () => void) {
  useEffect(() => {
    let known = runs.running().length;
    return runs.onAny(() => {
      const now = runs.running().length;
      if (now === known) return;
      known = now;
      refresh();
    });
  }, [runs, refresh]);
}

interface GridProps {
  grid: ThreadGrid;
  parts: { client: CommandClient; api: ChatApi; runs: ChatRuns; copies: ChatCopies };
  history: ChatHistory | null;
  revealed: ChatScreenState["revealed"];
  browsers: ReturnType<typeof useChatBrowsers>;
  changeGrid(change: (grid: ThreadGrid) => ThreadGrid): void;
  onChanged(): void;
  onOpenLink(url: string): void;
}

// The open chats side by side, each with its browser pane when it has one;
// a press in a pane brings it in front.
function ChatGrid({ grid, parts, history, revealed, browsers, changeGrid, onChanged, onOpenLink }: GridProps) {
  const { client, api, runs, copies } = parts;
  return (
    <div className="vz-chat-grid" data-panes={grid.threadIds.length}>
      {grid.threadIds.map((id) => (
        <div
          key={id}
          className="vz-chat-pane"
          data-thread-id={id}
          aria-current={id === grid.focused && grid.threadIds.length > 1 ? "true" : undefined}
          onMouseDownCapture={() => {
            if (id !== grid.focused) changeGrid((g) => ({ ...g, focused: id }));
          }}
        >
          {grid.threadIds.length > 1 ? (
            <button type="button" className="vz-chat-pane-close" aria-label="Close this pane" title="Close this pane" onClick={() => changeGrid((g) => closeInGrid(g, id))}>
              <X aria-hidden />
            </button>
          ) : null}
          <div className="vz-chat-pane-row">
            <div className="vz-chat-pane-chat">
              <ChatView
                api={api}
                runs={runs}
                copies={copies}
                threadId={id}
                onChanged={onChanged}
                onOpenLink={onOpenLink}
                reveal={revealed?.threadId === id ? revealed : undefined}
                menuActions={browsers.actions(id, history?.summaries.find((summary) => summary.id === id))}
              />
            </div>
            {browsers.beside(id, history?.summaries.find((summary) => summary.id === id), client)}
          </div>
        </div>
      ))}
    </div>
  );
}

// The browser panes beside chats, by thread, as the window remembers them.
function useChatBrowsers() {
  const [open, setOpen] = useState<Record<string, ChatBrowser | null>>({});
  const browserOf = (id: string) => (id in open ? open[id]! : chatBrowserOf(id));
  return {
    actions(id: string, summary: ChatSummary | undefined): MenuAction[] | undefined {
      if (!chatMayBrowse(summary)) return undefined;
      const opened = browserOf(id) !== null;
      const toggle = () => {
        if (opened) closeChatBrowser(id);
        setOpen((all) => ({ ...all, [id]: opened ? null : openChatBrowser(id) }));
      };
      return [{ label: opened ? "Close the browser" : "Open a browser beside", icon: Globe, onSelect: toggle }];
    },
    beside(id: string, summary: ChatSummary | undefined, client: CommandClient) {
      const browser = browserOf(id);
      if (browser === null || !chatMayBrowse(summary)) return null;
      return <ChatBrowserPane client={client} threadId={id} workspaceId={summary.workspaceId} browser={browser} />;
    },
  };
}

function HistoryNotices({ history }: { history: ChatHistory }) {
  return (
    <>
      {history.skippedThreads > 0 ? (
        <p className="vz-chat-notice" role="status">
          {history.skippedThreads === 1 ? "1 older chat" : `${history.skippedThreads} older chats`} could not be read and
          {history.skippedThreads === 1 ? " is" : " are"} not shown.
        </p>
      ) : null}
      {history.recoveryMessage ? (
        <p className="vz-chat-notice" role="status">
          {history.recoveryMessage}
        </p>
      ) : null}
      {history.readOnly ? (
        <p className="vz-chat-notice" role="status">
          Chat history is read-only in this Velmora build.
        </p>
      ) : null}
    </>
  );
}

// The history's actions act on the chat's current revision, read just before;
// the chat a rename or pin answers reaches its open views, whose next change
// then names the new revision.
function useHistoryActions(
  api: ChatApi,
  runs: ChatRuns,
  copies: ChatCopies,
  setHistory: (history: ChatHistory) => void,
  closeChat: (id: string) => void,
): HistoryActions {
  return useMemo(() => {
    const withRevision = async <T,>(
      id: string,
      act: (revision: string) => Promise<{ ok: true; value: T } | { ok: false; failure: Failure }>,
    ): Promise<{ ok: true; value: T } | { ok: false; failure: Failure }> => {
      const loaded = await api.load(id);
      if (!loaded.ok) return loaded;
      return act(loaded.value.revision);
    };
    const reread = async () => {
      const outcome = await api.history();
      if (outcome.ok) setHistory(outcome.value);
    };
    const removed = (id: string, outcome: { ok: true; value: { history: ChatHistory } } | { ok: false; failure: Failure }) => {
      if (!outcome.ok) return outcome.failure;
      setHistory(outcome.value.history);
      runs.forget(id);
      copies.forget(id);
      closeChat(id);
      return null;
    };
    const changed = async (outcome: { ok: true; value: ChatThread } | { ok: false; failure: Failure }) => {
      if (!outcome.ok) return outcome.failure;
      copies.publish(outcome.value);
      await reread();
      return null;
    };
    return {
      rename: async (id, title) => changed(await withRevision(id, (revision) => api.rename(id, revision, title))),
      pin: async (id, pinned) => changed(await withRevision(id, (revision) => api.pin(id, revision, pinned))),
      async archive(id) {
        return removed(id, await withRevision(id, (revision) => api.archive(id, revision)));
      },
      async remove(id) {
        return removed(id, await withRevision(id, (revision) => api.remove(id, revision)));
      },
    };
  }, [api, runs, copies, setHistory, closeChat]);
}
