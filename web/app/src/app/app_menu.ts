// The native application menu follows the window: the window tells the core
// which of the menu's actions are possible now (`set_app_menu_state`) and
// carries out those the user chooses there ("app-menu-action"). The core
// forwards only the actions the last state allowed.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import { onScreen, onScreenChanges } from "../shell/on_screen";
import type { ShellState } from "../shell/shell_state";
import { requestInWorkspace, requestNewChat } from "../shell/window_requests";
import { updaterOf } from "../settings/updates";
import { kZoomStepPercent } from "../shared/shortcuts";
import { clampZoom } from "../theme/apply";
import type { Screen } from "./routes";

export const kAppMenuActionEvent = "app-menu-action";

const kActions = [
  "newItem",
  "settings",
  "toggleSidebar",
  "showFiles",
  "zoomIn",
  "zoomOut",
  "resetZoom",
  "checkForUpdates",
  "openRoutines",
] as const;
export type AppMenuAction = (typeof kActions)[number];

export interface AppMenuState {
  supportedSchemaVersion: 1;
  ready: boolean;
  blocked: boolean;
  newItem?: "terminal" | "chat" | "thread";
  sidebarOpen: boolean;
  canShowFiles: boolean;
  canCheckForUpdates: boolean;
}

// What the window offers the menu now: a new terminal and the Files pane
// in a workspace, a new chat on the Chat screen, the update check while no
// update step runs. A blocking dialog takes the menu off.
export interface MenuFacts {
  sidebarOpen: boolean;
  blocked?: boolean;
  workspaceShown?: boolean;
  chatShown?: boolean;
  canCheckForUpdates?: boolean;
}

export function appMenuState(facts: MenuFacts | boolean): AppMenuState {
  const { sidebarOpen, blocked = false, workspaceShown = false, chatShown = false, canCheckForUpdates = false } =
    typeof facts === "boolean" ? { sidebarOpen: facts } : facts;
  const newItem = workspaceShown ? ("terminal" as const) : chatShown ? ("chat" as const) : null;
  return {
    supportedSchemaVersion: 1,
    ready: true,
    blocked,
    ...(newItem !== null ? { newItem } : {}),
    sidebarOpen,
    canShowFiles: workspaceShown,
    canCheckForUpdates,
  };
}

// Sends the menu state at most once per animation frame, and only when it
// differs from the one sent last; a state that did not reach the core is
// sent again with the next change.
export class MenuStateSender {
  private pending: AppMenuState | null = null;
  private frame: number | null = null;
  private sent: string | null = null;

  constructor(private readonly client: CommandClient) {}

  send(state: AppMenuState) {
    this.pending = state;
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.flush());
  }

  stop() {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
  }

  private flush() {
    this.frame = null;
    const state = this.pending;
    this.pending = null;
    if (state === null) return;
    const text = JSON.stringify(state);
    if (text === this.sent) return;
    this.sent = text;
    void this.client.call("set_app_menu_state", { request: state }).then((outcome) => {
      if (!outcome.ok && this.sent === text) this.sent = null;
    });
  }
}

// The action of an event's payload {"schemaVersion": 1, "action"}, or null.
export function appMenuActionOf(payload: unknown): AppMenuAction | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { schemaVersion, action } = payload as { schemaVersion?: unknown; action?: unknown };
  if (schemaVersion !== 1 || typeof action !== "string") return null;
  return (kActions as readonly string[]).includes(action) ? (action as AppMenuAction) : null;
}

// What the window does for a chosen action; false for one it has nothing for.
export function performAppMenuAction(
  action: AppMenuAction,
  shell: ShellState,
  navigate: (screen: Screen) => void,
  screen?: Screen,
  checkForUpdates?: () => void,
): boolean {
  const { preferences, update } = shell;
  switch (action) {
    case "settings":
      navigate({ kind: "settings" });
      return true;
    case "toggleSidebar":
      update({ sidebarVisible: !preferences.sidebarVisible });
      return true;
    case "zoomIn":
      update({ zoomPercent: clampZoom(preferences.zoomPercent + kZoomStepPercent) });
      return true;
    case "zoomOut":
      update({ zoomPercent: clampZoom(preferences.zoomPercent - kZoomStepPercent) });
      return true;
    case "resetZoom":
      update({ zoomPercent: 100 });
      return true;
    case "openRoutines":
      navigate({ kind: "destination", destination: "routines" });
      return true;
    default:
      return workspaceAction(action, screen ?? null, navigate, checkForUpdates);
  }
}

// The actions that need the screen in view or the updater.
function workspaceAction(
  action: AppMenuAction,
  screen: Screen | null,
  navigate: (screen: Screen) => void,
  checkForUpdates?: () => void,
): boolean {
  if (action === "checkForUpdates" && checkForUpdates !== undefined) {
    navigate({ kind: "settings" });
    checkForUpdates();
    return true;
  }
  if (action === "newItem" && isChatScreen(screen)) {
    requestNewChat();
    return true;
  }
  if (screen?.kind !== "workspace") return false;
  if (action === "newItem") requestInWorkspace(screen.workspaceId, "newTerminal");
  else if (action === "showFiles") requestInWorkspace(screen.workspaceId, "showFiles");
  else return false;
  return true;
}

function isChatScreen(screen: Screen | null): boolean {
  return screen?.kind === "work" && screen.mode === "chat";
}

// Keeps the menu in step with the window and answers its choices.
export function useAppMenu(
  client: CommandClient,
  shell: ShellState,
  navigate: (screen: Screen) => void,
  screen: Screen,
) {
  const [sender] = useState(() => new MenuStateSender(client));
  const state = appMenuState({
    sidebarOpen: shell.preferences.sidebarVisible,
    blocked: useBlocked(),
    workspaceShown: screen.kind === "workspace",
    chatShown: isChatScreen(screen),
    canCheckForUpdates: useCanCheckForUpdates(client),
  });
  useEffect(() => sender.send(state));
  useEffect(() => () => sender.stop(), [sender]);

  // The latest state of the window, without listening anew for each.
  const latest = useRef({ shell, navigate, screen });
  latest.current = { shell, navigate, screen };
  useEffect(() => {
    const check = () => void updaterOf(client).check();
    return listenFor(client, (action) => {
      const { shell, navigate, screen } = latest.current;
      performAppMenuAction(action, shell, navigate, screen, check);
    });
  }, [client]);
}

// Whether the build can update and no update step runs now; the window
// redraws only when that changes (not with every progress reading of a
// download).
function useCanCheckForUpdates(client: CommandClient): boolean {
  const updater = updaterOf(client);
  return useSyncExternalStore(updater.subscribe, () => updater.canCheck());
}

// Whether an overlay covers the window now.
function useBlocked(): boolean {
  return useSyncExternalStore(onScreenChanges, () => onScreen().overlayUp);
}

// Listens for the menu's actions; answers the function that stops.
function listenFor(client: CommandClient, act: (action: AppMenuAction) => void): () => void {
  let live = true;
  let stop: (() => Promise<void>) | null = null;
  void client
    .listen(kAppMenuActionEvent, (payload) => {
      const action = appMenuActionOf(payload);
      if (action !== null) act(action);
    })
    .then((unlisten) => {
      if (live) stop = unlisten;
      else void unlisten();
    });
  return () => {
    live = false;
    if (stop !== null) void stop();
  };
}
