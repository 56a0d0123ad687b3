// A workspace's panes: its tabs, the panes of the active tab placed by its
// split tree with draggable dividers, and a terminal in every terminal leaf. Every change of
// the layout is saved with `save_workspace_layout`, unless the stored layout
// came from a newer build. Tabs are named after their panes' programs and
// shells and marked while an agent in them waits for the user; a pane whose
// agent ended says so above the shell that took it over. Resume… reopens
// one of the workspace's saved agent sessions, carried ones included.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { BrowserPane } from "../browser/BrowserPane";
import { beginPaneDrag, endPaneDrag } from "../browser/overlays";
import { forgetBrowserPane } from "../browser/pane_memory";
import { ChangesPane } from "../changes/ChangesPane";
import { FilesPane } from "../files/FilesPane";
import { type PaneAction, paneShortcutOf } from "../shared/pane_shortcuts";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { type OpenedLink, onFileLink, takeFileLink } from "../shell/file_links";
import { showOnScreen } from "../shell/on_screen";
import { onPaneToFocus, onWorkspaceRequest, takePaneToFocus } from "../shell/window_requests";
import type { TerminalPreference } from "../shell/preferences";
import { TerminalCommands, type TerminalObserver, type TerminalOwner } from "../terminal/terminal_commands";
import { TerminalPane } from "../terminal/TerminalPane";
import type { ViewFactory } from "../terminal/terminal_view";
import { launch } from "./launch";
import { LaunchPanel } from "./LaunchPanel";
import { kTerminalUnavailable, missingProgramLines } from "./missing_programs";
import { PaneConversations, engineOfRuntime } from "./PaneConversations";
import { ResumeSessions } from "./ResumeSessions";
import { WaitingMark } from "./WaitingMark";
import { LayoutSaver, loadLayout } from "./layout_store";
import { PaneAttention, useAttentionMarks } from "./pane_attention";
import { type PaneFacts, paneWatcher } from "./pane_facts";
import { handbackSentence, paneName, programOf, tabName } from "./pane_names";
import { type ViewEffect, type ViewEvent, type ViewState, reduceView, startView } from "./workspace_view_reducer";
import {
  type Change,
  type PaneLeaf,
  type PaneNode,
  type Placement,
  type Rect,
  type WorkspaceLayout,
  activateTab,
  activeTab,
  emptyLayout,
  focusLeaf,
  leavesOf,
  moveDivider,
  place,
} from "./pane_tree";

interface Props {
  client: CommandClient;
  workspaceId: string;
  workspaceName: string;
  profile: TerminalPreference;
  createView?: ViewFactory;
  // The window's marks of waiting agents; a view of its own when absent.
  attention?: PaneAttention;
  // A lane was made or removed: the rail reads its list again.
  onWorkspacesChanged?(): void;
}

// The size a launch asks for; each pane fits its terminal once it shows.
const kLaunchSize = { columns: 120, rows: 32 };

// The fraction of a split one arrow key press moves its divider.
const kDividerStep = 0.02;

interface ViewParts {
  client: CommandClient;
  workspaceId: string;
  owner: TerminalOwner;
  panes: ReturnType<typeof usePaneFacts>;
}

// Reads and saves the layout, launches agents and ends the terminals of
// panes closed, through the view's parts as they stand when each effect
// runs.
function viewRunner(parts: () => ViewParts): Runner<ViewEffect, ViewEvent> {
  let saver: LayoutSaver | null = null;
  return {
    run(effect, dispatch) {
      const { client, workspaceId, owner, panes } = parts();
      switch (effect.kind) {
        case "load":
          void loadLayout(client, workspaceId).then(({ layout, readOnly, notices }) =>
            dispatch({ kind: "loaded", layout: layout ?? emptyLayout(workspaceId), readOnly, notices }),
          );
          return;
        case "save":
          saver ??= new LayoutSaver(client, (failure) => dispatch({ kind: "saved", failure: failure?.message ?? null }));
          void saver.save(effect.layout);
          return;
        case "terminate":
          for (const leaf of effect.leaves) {
            if (leaf.occupant.kind === "browser") forgetBrowserPane(leaf.occupant.surfaceId);
            if (leaf.occupant.kind !== "terminal") continue;
            void new TerminalCommands(client, leaf.occupant.sessionId, owner).terminate();
            panes.forget(leaf);
          }
          return;
        case "forget":
          return panes.forget(effect.leaf);
        case "launch": {
          const { task, seats } = effect;
          void launch(client, workspaceId, seats, task, kLaunchSize).then(async (outcome) => {
            const unavailable = !outcome.ok && outcome.failure.kind === "error" && outcome.failure.code === kTerminalUnavailable;
            const missing = unavailable ? await missingProgramLines(client, seats.map((seat) => seat.engine)) : [];
            dispatch({ kind: "launched", task, outcome, missing });
          });
        }
      }
    },
  };
}

export function WorkspaceView({ client, workspaceId, workspaceName, profile, createView, attention: shared, onWorkspacesChanged }: Props) {
  const [own] = useState(() => new PaneAttention(() => {}));
  const attention = shared ?? own;
  useAttentionMarks(attention);
  const panes = usePaneFacts(workspaceId, attention);
  const owner = useMemo<TerminalOwner>(() => ({ kind: "workspace", workspaceId, profile }), [workspaceId, profile]);
  const parts = useRef<ViewParts>({ client, workspaceId, owner, panes });
  parts.current = { client, workspaceId, owner, panes };
  const [state, dispatch] = useMachine(reduceView, startView, () => viewRunner(() => parts.current));
  const { layout, notices, saveFailure, launching, changesOpen, fileLink } = state;

  const apply = useCallback(
    (change: (layout: WorkspaceLayout) => Change, save = true) => dispatch({ kind: "change", change, save }),
    [dispatch],
  );
  const save = useCallback(() => dispatch({ kind: "save" }), [dispatch]);
  const act = useCallback((action: PaneAction | "openBrowser") => dispatch({ kind: "act", action }), [dispatch]);
  const showFiles = useCallback(() => dispatch({ kind: "showFiles" }), [dispatch]);

  const loaded = layout !== null;
  useMenuRequests(workspaceId, act, showFiles);
  useShownPanes(layout);
  usePaneFocusRequests(workspaceId, loaded, (paneId) => dispatch({ kind: "focusPane", paneId }));
  useFileLinks(workspaceId, dispatch);
  usePaneShortcuts(act);

  if (layout === null) return <p className="vz-page vz-loading">Opening {workspaceName}…</p>;
  const context: PaneContext = { client, workspaceId, owner, attention, panes, createView, dispatch, fileLink };

  return (
    <section className="vz-workspace" aria-label={workspaceName}>
      <WorkspaceTabBar layout={layout} context={context} changesOpen={changesOpen} />
      {launching !== "closed" ? (
        <LaunchPanel busy={launching === "busy"} onLaunch={(seats, task) => dispatch({ kind: "launch", seats, task })} onCancel={() => dispatch({ kind: "launchPanel", open: false })} />
      ) : null}
      {notices.length > 0 || saveFailure !== null ? (
        <div className="vz-workspace-notices" role="status">
          {notices.map((notice) => (
            <p key={notice}>{notice}</p>
          ))}
          {saveFailure !== null ? <p>The pane layout could not be saved. {saveFailure}</p> : null}
          <button type="button" className="vz-button" onClick={() => dispatch({ kind: "dismiss" })}>
            Dismiss
          </button>
        </div>
      ) : null}
      <div className="vz-workspace-body">
      {layout.tabs.length === 0 ? (
        <div className="vz-workspace-empty">
          <p>No terminals are open in {workspaceName}.</p>
          <button type="button" className="vz-button vz-primary" data-action="newTab" onClick={() => act("newTab")}>
            Open a terminal
          </button>
        </div>
      ) : (
        layout.tabs.map((tab) => (
          <PaneArea
            key={tab.id}
            id={tab.id}
            root={tab.root}
            hidden={tab.id !== layout.activeTabId}
            apply={apply}
            save={save}
            render={(leaf) => (
              <>
                {paneContent(leaf, tab.id === layout.activeTabId, leaf.id === tab.focusedLeafId, context)}
                {handbackLine(leaf, panes)}
              </>
            )}
          />
        ))
      )}
      {changesOpen ? (
        <ChangesPane client={client} workspaceId={workspaceId} onClose={() => dispatch({ kind: "changesPane", open: false })} onWorkspacesChanged={onWorkspacesChanged ?? (() => {})} />
      ) : null}
      </div>
    </section>
  );
}

// What a pane's content needs of its view.
interface PaneContext {
  client: CommandClient;
  workspaceId: string;
  owner: TerminalOwner;
  attention: PaneAttention;
  panes: ReturnType<typeof usePaneFacts>;
  createView?: ViewFactory;
  dispatch: Dispatch<ViewEvent>;
  fileLink: ViewState["fileLink"];
}

// The tabs, each named after its panes and marked while an agent in it
// waits, and the view's actions. The tabs are one stop of the Tab key: the
// arrow keys (and Home and End) bring the next tab forward, and Delete
// closes the tab that has the focus, as its "×" does for the pointer.
function WorkspaceTabBar({ layout, context, changesOpen }: { layout: WorkspaceLayout; context: PaneContext; changesOpen: boolean }) {
  const { client, workspaceId, attention, panes, dispatch } = context;
  const act = (action: PaneAction | "openBrowser") => dispatch({ kind: "act", action });
  const current = activeTab(layout);
  const focusedAgent = agentPaneOf(current);
  const keys = (event: React.KeyboardEvent, index: number) => {
    const tab = layout.tabs[index]!;
    if (event.key === "Delete") {
      event.preventDefault();
      dispatch({ kind: "closeTab", tabId: tab.id });
      return;
    }
    const last = layout.tabs.length - 1;
    const to = { ArrowLeft: index === 0 ? last : index - 1, ArrowRight: index === last ? 0 : index + 1, Home: 0, End: last }[event.key];
    if (to === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    const next = layout.tabs[to]!;
    dispatch({ kind: "change", change: (l) => activateTab(l, next.id), save: true });
    document.getElementById(tabId(next.id))?.focus();
  };
  return (
    <div className="vz-tabs">
      <div className="vz-tablist" role="tablist" aria-label="Tabs">
        {layout.tabs.map((tab, index) => {
          const name = tabName(tab, panes.of);
          const waiting = leavesOf(tab.root).some((leaf) => attention.waits(paneKey(leaf)));
          const selected = tab.id === layout.activeTabId;
          return (
            <div key={tab.id} className="vz-tab" data-active={selected ? "" : undefined} data-waiting={waiting ? "" : undefined}>
              <button
                type="button"
                role="tab"
                id={tabId(tab.id)}
                aria-selected={selected}
                aria-controls={panelId(tab.id)}
                aria-keyshortcuts="Delete"
                tabIndex={selected ? 0 : -1}
                title={leavesOf(tab.root)
                  .map((leaf) => paneName(leaf, panes.of(leaf)))
                  .join(", ")}
                onClick={() => dispatch({ kind: "change", change: (l) => activateTab(l, tab.id), save: true })}
                onKeyDown={(event) => keys(event, index)}
              >
                <span className="vz-tab-name">{name}</span>
                {waiting ? <WaitingMark /> : null}
              </button>
              {/* The pointer's way to close a tab; the keyboard's is Delete on the tab. */}
              <span className="vz-tab-close" aria-hidden title={`Close ${name}`} onClick={() => dispatch({ kind: "closeTab", tabId: tab.id })}>
                ×
              </span>
            </div>
          );
        })}
      </div>
      <button type="button" className="vz-tab-new" aria-label="New terminal tab" onClick={() => act("newTab")}>
        +
      </button>
      <span className="vz-tabs-fill" />
      <button type="button" className="vz-button" data-action="files" onClick={() => dispatch({ kind: "showFiles" })}>
        Files
      </button>
      <button type="button" className="vz-button" data-action="changes" aria-pressed={changesOpen} onClick={() => dispatch({ kind: "changesPane", open: !changesOpen })}>
        Changes
      </button>
      <button type="button" className="vz-button" data-action="launch" onClick={() => dispatch({ kind: "launchPanel", open: true })}>
        Launch…
      </button>
      <ResumeSessions client={client} workspaceId={workspaceId} onResume={(session) => dispatch({ kind: "resume", session })} />
      {focusedAgent !== null ? <PaneConversations key={focusedAgent.paneId} client={client} workspaceId={workspaceId} {...focusedAgent} /> : null}
      {current !== null ? (
        <>
          <button type="button" className="vz-button" data-action="splitRight" onClick={() => act("splitRight")} title="Ctrl+Shift+E">
            Split right
          </button>
          <button type="button" className="vz-button" data-action="splitDown" onClick={() => act("splitDown")} title="Ctrl+Shift+O">
            Split down
          </button>
          <button type="button" className="vz-button" data-action="closePane" onClick={() => act("closePane")} title="Ctrl+Shift+X">
            Close pane
          </button>
        </>
      ) : null}
      <button type="button" className="vz-button" data-action="openBrowser" onClick={() => act("openBrowser")} title="Open a web page beside the focused pane">
        Browser
      </button>
    </div>
  );
}

// Tells the core the pane starts without its saved conversation; false
// (with the core's sentence shown) when it could not.
async function startFresh(context: PaneContext, pane: { paneId: string; engine: NonNullable<ReturnType<typeof engineOfRuntime>> }) {
  const request = { schemaVersion: 1, workspaceId: context.workspaceId, ...pane, choice: { kind: "startFresh" as const } };
  const chosen = await context.client.call("agent_pane_resume_choice", { request });
  if (!chosen.ok) context.dispatch({ kind: "notice", text: chosen.failure.message });
  return chosen.ok;
}

// A leaf's content: its browser page, files, or terminal. `shown`: its tab
// is the active one; `focused`: it is its tab's focused leaf.
function paneContent(leaf: PaneLeaf, shown: boolean, focused: boolean, context: PaneContext): React.ReactNode {
  const { client, workspaceId, owner, attention, panes, createView, dispatch, fileLink } = context;
  const focus = () => dispatch({ kind: "change", change: (l) => focusLeaf(l, leaf.id), save: true });
  if (leaf.occupant.kind === "browser") {
    return (
      <div className="vz-pane-browser" onMouseDownCapture={focus}>
        <BrowserPane client={client} owner={{ workspaceId, paneId: leaf.id, descriptorId: leaf.occupant.surfaceId }} shown={shown} />
      </div>
    );
  }
  if (leaf.occupant.kind === "files" && typeof leaf.occupant.resourceId === "string") {
    const link = fileLink?.leafId === leaf.id ? fileLink.link : null;
    return <FilesPane client={client} workspaceId={workspaceId} resourceId={leaf.occupant.resourceId} link={link} />;
  }
  if (leaf.occupant.kind !== "terminal") {
    return <p className="vz-pane-placeholder">This pane is not shown in this version of Velmora.</p>;
  }
  const runtime = leaf.occupant.runtime;
  const engine = engineOfRuntime(runtime);
  const restart = () => dispatch({ kind: "restart", leaf });
  return (
    <TerminalPane
      client={client}
      sessionId={leaf.occupant.sessionId}
      owner={runtime === undefined ? owner : { kind: "workspaceLaunch", workspaceId, paneId: runtime.paneId, engine: String(runtime.engine) }}
      focused={shown && focused}
      onFocus={() => {
        attention.seen(paneKey(leaf));
        focus();
      }}
      onRestart={restart}
      onStartFresh={
        runtime === undefined || engine === null
          ? undefined
          : () => void startFresh(context, { paneId: runtime.paneId, engine }).then((done) => done && restart())
      }
      createView={createView}
      observer={panes.observer(leaf)}
    />
  );
}

// The line over a pane whose agent ended and left a shell in its place.
function handbackLine(leaf: PaneLeaf, panes: ReturnType<typeof usePaneFacts>): React.ReactNode {
  const facts = panes.of(leaf);
  if (facts?.handedBack === undefined || panes.dismissed(leaf)) return null;
  return (
    <p className="vz-pane-handback" role="status" title="Click to dismiss" onClick={() => panes.dismiss(leaf)}>
      {handbackSentence(programOf(leaf), facts.handedBack)}
    </p>
  );
}

// A file link of this workspace, also one followed before the view opened,
// opens in the Files pane it brings forward.
function useFileLinks(workspaceId: string, dispatch: Dispatch<ViewEvent>) {
  useEffect(() => {
    const open = (link: OpenedLink | null) => link !== null && dispatch({ kind: "fileLink", link });
    open(takeFileLink(workspaceId));
    return onFileLink((link) => link.workspaceId === workspaceId && open(takeFileLink(workspaceId)));
  }, [dispatch, workspaceId]);
}

// The pane shortcuts act on the view wherever the focus is in the page.
function usePaneShortcuts(act: (action: PaneAction) => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = paneShortcutOf(event);
      if (action === null) return;
      event.preventDefault();
      act(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [act]);
}

// The menu's new terminal and Files requests for this workspace.
function useMenuRequests(workspaceId: string, act: (action: "newTab") => void, showFiles: () => void) {
  useEffect(
    () =>
      onWorkspaceRequest((id, request) => {
        if (id !== workspaceId) return;
        if (request === "showFiles") showFiles();
        else act("newTab");
      }),
    [act, showFiles, workspaceId],
  );
}

// Brings forward the pane a notification's record asked for, once the
// layout is read.
function usePaneFocusRequests(workspaceId: string, loaded: boolean, focus: (paneId: string) => void) {
  const latest = useRef(focus);
  latest.current = focus;
  useEffect(() => {
    if (!loaded) return;
    const take = () => {
      const paneId = takePaneToFocus(workspaceId);
      if (paneId !== null) latest.current(paneId);
    };
    take();
    return onPaneToFocus((id) => id === workspaceId && take());
  }, [loaded, workspaceId]);
}

// Tells the window which agent panes the shown tab holds, and the focused one.
function useShownPanes(layout: WorkspaceLayout | null) {
  const [key] = useState(() => ({}));
  useEffect(() => {
    const tab = layout === null ? null : activeTab(layout);
    if (tab === null) {
      showOnScreen(key, null);
      return;
    }
    const panes = leavesOf(tab.root).flatMap((leaf) => {
      const paneId = leaf.occupant.kind === "terminal" ? leaf.occupant.runtime?.paneId : undefined;
      return paneId === undefined ? [] : [{ leafId: leaf.id, paneId }];
    });
    showOnScreen(key, {
      codePanes: panes.map((pane) => ({ source: "codeTerminal", id: pane.paneId })),
      focusedPaneId: panes.find((pane) => pane.leafId === tab.focusedLeafId)?.paneId ?? null,
    });
  }, [key, layout]);
  useEffect(() => () => showOnScreen(key, null), [key]);
}

// The focused pane of a tab when an agent launch opened it.
function agentPaneOf(tab: ReturnType<typeof activeTab>) {
  const leaf = tab === null ? undefined : leavesOf(tab.root).find((l) => l.id === tab.focusedLeafId);
  if (leaf === undefined || leaf.occupant.kind !== "terminal" || leaf.occupant.runtime === undefined) return null;
  const engine = engineOfRuntime(leaf.occupant.runtime);
  return engine === null ? null : { paneId: leaf.occupant.runtime.paneId, engine };
}

interface AreaProps {
  // The tab's id.
  id: string;
  root: PaneNode;
  hidden: boolean;
  apply(change: (layout: WorkspaceLayout) => Change, saving?: boolean): void;
  save(): void;
  render(leaf: PaneLeaf): React.ReactNode;
}

// A tab's panes. They are laid out side by side in one box, each placed by
// its share of the tree, so a split or a close moves panes without
// recreating them (a terminal keeps its screen). Dividers sit on the seams;
// they move by dragging or with the arrow keys.
function PaneArea({ id, root, hidden, apply, save, render }: AreaProps) {
  const box = useRef<HTMLDivElement>(null);
  const placement = place(root);

  const drag = (divider: Placement["dividers"][number], start: React.PointerEvent) => {
    const element = box.current;
    if (element === null) return;
    const across = divider.axis === "horizontal";
    const length = across ? element.clientWidth * divider.rect.width : element.clientHeight * divider.rect.height;
    if (length === 0) return;
    const origin = across ? start.clientX : start.clientY;
    // A drag moves the seam; it selects no text.
    start.preventDefault();
    let moved = 0;
    const target = start.currentTarget as HTMLElement;
    target.setPointerCapture?.(start.pointerId);
    // Browser pages hide while their panes move, and show again at the end.
    beginPaneDrag();
    const onMove = (event: PointerEvent) => {
      const delta = ((across ? event.clientX : event.clientY) - origin) / length;
      apply((l) => moveDivider(l, divider.splitId, divider.index, delta - moved), false);
      moved = delta;
    };
    const onUp = () => {
      target.removeEventListener("pointermove", onMove);
      target.removeEventListener("pointerup", onUp);
      target.removeEventListener("pointercancel", onUp);
      endPaneDrag();
      // One save for the whole drag.
      save();
    };
    target.addEventListener("pointermove", onMove);
    target.addEventListener("pointerup", onUp);
    target.addEventListener("pointercancel", onUp);
  };

  const onKey = (divider: Placement["dividers"][number], event: React.KeyboardEvent) => {
    const across = divider.axis === "horizontal";
    const back = across ? "ArrowLeft" : "ArrowUp";
    const forward = across ? "ArrowRight" : "ArrowDown";
    if (event.key !== back && event.key !== forward) return;
    event.preventDefault();
    apply((l) => moveDivider(l, divider.splitId, divider.index, event.key === forward ? kDividerStep : -kDividerStep));
  };

  return (
    <div ref={box} className="vz-tab-panes" role="tabpanel" id={panelId(id)} aria-labelledby={tabId(id)} hidden={hidden}>
      {placement.leaves.map(({ leaf, rect }) => (
        <div key={slotKey(leaf)} className="vz-pane-slot" data-leaf-id={leaf.id} style={percentages(rect)}>
          {render(leaf)}
        </div>
      ))}
      {placement.dividers.map((divider) => (
        <div
          key={`${divider.splitId}:${divider.index}`}
          className="vz-divider"
          data-axis={divider.axis}
          role="separator"
          tabIndex={0}
          aria-orientation={divider.axis === "horizontal" ? "vertical" : "horizontal"}
          aria-valuenow={Math.round(divider.at * 100)}
          style={dividerPosition(divider)}
          onPointerDown={(event) => drag(divider, event)}
          onKeyDown={(event) => onKey(divider, event)}
        />
      ))}
    </div>
  );
}

// The element ids of a tab and of its panes.
const tabId = (id: string) => `vz-tab-${id}`;
const panelId = (id: string) => `vz-tab-panes-${id}`;

// The key of a pane among the window's marks: a launched pane's id (the one
// the core's attention event names), else its terminal's session.
function paneKey(leaf: PaneLeaf): string {
  if (leaf.occupant.kind !== "terminal") return leaf.id;
  return leaf.occupant.runtime?.paneId ?? leaf.occupant.sessionId;
}

// What the core has said about each pane of the view, by session; every
// pane's watcher reports its agent's waiting to the window's marks.
function usePaneFacts(workspaceId: string, attention: PaneAttention) {
  const [facts, setFacts] = useState<Record<string, PaneFacts>>({});
  const [dismissed, setDismissed] = useState<Record<string, boolean>>({});
  const watchers = useRef(new Map<string, TerminalObserver>());
  const sessionOf = (leaf: PaneLeaf) => (leaf.occupant.kind === "terminal" ? leaf.occupant.sessionId : leaf.id);
  return useMemo(
    () => ({
      of: (leaf: PaneLeaf): PaneFacts | undefined => facts[sessionOf(leaf)],
      observer(leaf: PaneLeaf): TerminalObserver {
        const session = sessionOf(leaf);
        let watcher = watchers.current.get(session);
        if (watcher === undefined) {
          const key = paneKey(leaf);
          watcher = paneWatcher((next) => {
            setFacts((all) => ({ ...all, [session]: next }));
            attention.report(key, workspaceId, next.waiting === true);
          });
          watchers.current.set(session, watcher);
        }
        return watcher;
      },
      forget(leaf: PaneLeaf) {
        watchers.current.delete(sessionOf(leaf));
        attention.forget(paneKey(leaf));
      },
      dismissed: (leaf: PaneLeaf) => dismissed[sessionOf(leaf)] === true,
      dismiss: (leaf: PaneLeaf) => setDismissed((all) => ({ ...all, [sessionOf(leaf)]: true })),
    }),
    [facts, dismissed, attention, workspaceId],
  );
}

// A terminal's slot lives as long as its session.
function slotKey(leaf: PaneLeaf): string {
  return leaf.occupant.kind === "terminal" ? `terminal:${leaf.occupant.sessionId}` : `leaf:${leaf.id}`;
}

const percent = (fraction: number) => `${(fraction * 100).toFixed(4)}%`;

function percentages(rect: Rect): React.CSSProperties {
  return { left: percent(rect.x), top: percent(rect.y), width: percent(rect.width), height: percent(rect.height) };
}

function dividerPosition({ axis, at, rect }: Placement["dividers"][number]): React.CSSProperties {
  if (axis === "horizontal") {
    return { left: `calc(${percent(rect.x + at * rect.width)} - 0.15rem)`, top: percent(rect.y), height: percent(rect.height) };
  }
  return { top: `calc(${percent(rect.y + at * rect.height)} - 0.15rem)`, left: percent(rect.x), width: percent(rect.width) };
}
