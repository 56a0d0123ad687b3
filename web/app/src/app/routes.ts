// The screens of the main window and their paths. The asset server answers
// every path that names no file with the index page, so a deep link or a
// reload on any of these paths opens that screen.

import { type AppRoute, type Destination, type WorkMode, destinations } from "../shell/preferences";

export type Screen =
  | { kind: "work"; mode: WorkMode }
  | { kind: "workspace"; workspaceId: string }
  | { kind: "destination"; destination: Destination }
  | { kind: "settings" };

export const workModeLabels: Record<WorkMode, string> = { agent: "Agents", code: "Code", chat: "Chat" };
export const destinationLabels: Record<Destination, string> = {
  tickets: "Tickets",
  routines: "Routines",
  plugins: "Plugins",
  skills: "Skills",
};

export function pathOf(screen: Screen): string {
  switch (screen.kind) {
    case "work":
      return `/${screen.mode}`;
    case "workspace":
      return `/code/${encodeURIComponent(screen.workspaceId)}`;
    case "destination":
      return `/${screen.destination}`;
    case "settings":
      return "/settings";
  }
}

// The screen a path names, or null for "/" and paths that name none.
export function screenOf(path: string): Screen | null {
  const [name, id] = path.replace(/^\/+|\/+$/g, "").split("/");
  if (name === "code" && id) {
    try {
      return { kind: "workspace", workspaceId: decodeURIComponent(id) };
    } catch {
      return null;
    }
  }
  if (name === "agent" || name === "code" || name === "chat") return { kind: "work", mode: name };
  if ((destinations as readonly string[]).includes(name)) return { kind: "destination", destination: name as Destination };
  if (name === "settings") return { kind: "settings" };
  return null;
}

// The screen the stored route opens on; the workspaces route reopens the
// workspace that was selected last.
export function screenOfRoute(route: AppRoute, mode: WorkMode, selectedWorkspaceId: string | null = null): Screen {
  if (route.kind === "destination") return { kind: "destination", destination: route.destination };
  if (route.kind === "workspace" && selectedWorkspaceId !== null) return { kind: "workspace", workspaceId: selectedWorkspaceId };
  return { kind: "work", mode };
}

// The route the preferences keep for a screen; settings keep the last one.
export function routeOfScreen(screen: Screen, current: AppRoute): AppRoute {
  switch (screen.kind) {
    case "work":
      return screen.mode === "code" ? { kind: "workspace" } : { kind: screen.mode };
    case "workspace":
      return { kind: "workspace" };
    case "destination":
      return { kind: "destination", destination: screen.destination };
    case "settings":
      return current;
  }
}

export function screenTitle(screen: Screen): string {
  switch (screen.kind) {
    case "work":
      return workModeLabels[screen.mode];
    case "workspace":
      return workModeLabels.code;
    case "destination":
      return destinationLabels[screen.destination];
    case "settings":
      return "Settings";
  }
}
