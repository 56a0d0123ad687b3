// The Plugins screen's state and how each event moves it: the list as last
// read, a read's failure, the last action's refusal and the plugin being
// acted on; the list is read again every second while an attempt runs.

import type { Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { type PluginAction, type PluginConnection, type PluginId, kCancelledSentence } from "./plugins_api";

export interface PluginsState {
  list: PluginConnection[] | null;
  listFailure: string | null;
  notice: string | null;
  pending: PluginId | null;
  polling: boolean;
}

export type PluginsEvent =
  | { kind: "read"; outcome: Outcome<PluginConnection[]> }
  | { kind: "retry" }
  | { kind: "tick" }
  | { kind: "act"; id: PluginId; action: PluginAction }
  | { kind: "acted"; action: PluginAction; outcome: Outcome<unknown> };

export type PluginsEffect =
  | { kind: "read" }
  | { kind: "act"; id: PluginId; action: PluginAction }
  | { kind: "poll"; on: boolean };

export function startPlugins(): Step<PluginsState, PluginsEffect> {
  return step({ list: null, listFailure: null, notice: null, pending: null, polling: false }, { kind: "read" });
}

// The poll follows whether an attempt runs, started and stopped on a change.
function polled(state: PluginsState, effects: PluginsEffect[]): Step<PluginsState, PluginsEffect> {
  const connecting = state.list?.some((entry) => entry.state === "connecting") ?? false;
  if (connecting === state.polling) return { state, effects };
  return { state: { ...state, polling: connecting }, effects: [...effects, { kind: "poll", on: connecting }] };
}

export function reducePlugins(state: PluginsState, event: PluginsEvent): Step<PluginsState, PluginsEffect> {
  switch (event.kind) {
    case "read":
      if (!event.outcome.ok) return step({ ...state, listFailure: event.outcome.failure.message });
      return polled({ ...state, list: event.outcome.value, listFailure: null }, []);
    case "retry":
    case "tick":
      return step(state, { kind: "read" });
    case "act":
      return step({ ...state, pending: event.id, notice: null }, { kind: "act", id: event.id, action: event.action });
    case "acted": {
      const { outcome, action } = event;
      // A disconnect the builder cancelled in the browser leaves the plugin
      // as it was, and says nothing.
      const kept = action === "disconnect" && !outcome.ok && outcome.failure.message === kCancelledSentence;
      const notice = !outcome.ok && !kept ? outcome.failure.message : state.notice;
      return step({ ...state, pending: null, notice }, { kind: "read" });
    }
  }
}
