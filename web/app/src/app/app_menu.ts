// The native application menu follows the window: the window tells the core
// which of the menu's actions are possible now (`set_app_menu_state`) and
// carries out those the user chooses there ("app-menu-action"). The core
// forwards only the actions the last state allowed.

import { useEffect, useRef } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { ShellState } from "../shell/shell_state";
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

// The window is ready once it runs. No screen offers a new item, the files
// pane or an update check from the menu, so those items stay off.
export function appMenuState(sidebarOpen: boolean): AppMenuState {
  return {
    supportedSchemaVersion: 1,
    ready: true,
    blocked: false,
    sidebarOpen,
    canShowFiles: false,
    canCheckForUpdates: false,
  };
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
      return false;
  }
}

// Keeps the menu in step with the window and answers its choices.
export function useAppMenu(client: CommandClient, shell: ShellState, navigate: (screen: Screen) => void) {
  const sidebarOpen = shell.preferences.sidebarVisible;
  useEffect(() => {
    void client.call("set_app_menu_state", { request: appMenuState(sidebarOpen) });
  }, [client, sidebarOpen]);

  // The latest preferences and navigation, without listening anew for each.
  const latest = useRef({ shell, navigate });
  latest.current = { shell, navigate };
  useEffect(() => {
    let live = true;
    let stop: (() => Promise<void>) | null = null;
    void client
      .listen(kAppMenuActionEvent, (payload) => {
        const action = appMenuActionOf(payload);
        if (action !== null) performAppMenuAction(action, latest.current.shell, latest.current.navigate);
      })
      .then((unlisten) => {
        if (live) stop = unlisten;
        else void unlisten();
      });
    return () => {
      live = false;
      if (stop !== null) void stop();
    };
  }, [client]);
}
