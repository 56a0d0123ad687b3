// The screens of the main window and their paths. The asset server answers
// every path that names no file with the index page, so a deep link or a
// reload on any of these paths opens that screen.

import { type AppRoute, type Destination, type WorkMode, destinations } from "../shell/preferences";

export type Screen = { kind: "work"; mode: WorkMode } | { kind: "destination"; destination: Destination } | { kind: "settings" };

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
    case "destination":
      return `/${screen.destination}`;
    case "settings":
      return "/settings";
  }
}

// The screen a path names, or null for "/" and paths that name none.
export function screenOf(path: string): Screen | null {
  const name = path.replace(/^\/+|\/+$/g, "").split("/")[0];
  if (name === "agent" || name === "code" || name === "chat") return { kind: "work", mode: name };
  if ((destinations as readonly string[]).includes(name)) return { kind: "destination", destination: name as Destination };
  if (name === "settings") return { kind: "settings" };
  return null;
}

export function screenOfRoute(route: AppRoute, mode: WorkMode): Screen {
  return route.kind === "destination" ? { kind: "destination", destination: route.destination } : { kind: "work", mode };
}

// The route the preferences keep for a screen; settings keep the last one.
export function routeOfScreen(screen: Screen, current: AppRoute): AppRoute {
  switch (screen.kind) {
    case "work":
      return screen.mode === "code" ? { kind: "workspace" } : { kind: screen.mode };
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
    case "destination":
      return destinationLabels[screen.destination];
    case "settings":
      return "Settings";
  }
}
