// Which agent programs this machine has, as the core's agent probe found
// them, for every list that offers a program (a chat's engine, an Agent's
// program): each marks the missing ones the same way. Until the probe has
// answered (or when it cannot), every program counts as installed.

import { createContext, useCallback, useContext, useEffect } from "react";

import type { ReplyOf } from "@vz/commands";

import type { Outcome } from "../bridge/failure";
import type { SharedCopy } from "../shared/shared_copy";
import { useShared } from "../shell/page_store";
import { type ChatProvider, kChatProviders } from "./chat_types";

export type Availability = ReplyOf<"get_agent_availability">;
export type AgentEngineId = Availability["teammates"][number]["engine"];

// The engine id the probe reports for each chat engine.
export const kProviderEngines: Record<ChatProvider, AgentEngineId> = {
  claude: "claude-code",
  codex: "codex",
  opencode: "open-code",
  cursor: "cursor",
  grok: "grok",
};

// The words every list puts after a program that is not installed.
export const kNotInstalled = " (not installed)";

export interface EngineState {
  installed: boolean;
  // Why the probe did not find it, in the core's words.
  diagnostic: string | null;
}

const kUnknown: EngineState = { installed: true, diagnostic: null };

// What the view says of one engine; a view that knows nothing (none yet, a
// failed probe) counts it as installed rather than offering none.
export function engineState(view: Availability | null, engine: AgentEngineId): EngineState {
  if (view === null || view.phase === "unavailable") return kUnknown;
  const entry = view.teammates.find((teammate) => teammate.engine === engine);
  if (entry === undefined) return kUnknown;
  return { installed: entry.installed, diagnostic: entry.diagnostic ?? null };
}

// A list entry's text: the program's name, marked when it is missing.
export function programLabel(label: string, state: EngineState): string {
  return state.installed ? label : `${label}${kNotInstalled}`;
}

// The chat engines the view counts as installed.
export function installedProviders(view: Availability | null): ReadonlySet<ChatProvider> {
  return new Set(kChatProviders.filter((provider) => engineState(view, kProviderEngines[provider]).installed));
}

export const ChatEngines = createContext<Availability | null>(null);

export function useEngineAvailability(): Availability | null {
  return useContext(ChatEngines);
}

export function useInstalledProviders(): ReadonlySet<ChatProvider> {
  return installedProviders(useContext(ChatEngines));
}

interface AvailabilityCalls {
  availability(): Promise<Outcome<Availability>>;
  probeAvailability(): Promise<Outcome<Availability>>;
}

// Replaces the view once a newer answer is in (after an install or a look
// again); nothing where no screen offers it.
export const ReplaceEngineAvailability = createContext<(view: Availability) => void>(() => {});

export function useReplaceEngineAvailability(): (view: Availability) => void {
  return useContext(ReplaceEngineAvailability);
}

// The cached answer at once, then the settled probe, read into `copy` (the
// window's: pageStore(client).availability).
export function useChatEngineProbe(api: AvailabilityCalls, copy: SharedCopy<Availability>): Availability | null {
  return useReplaceableEngineProbe(api, copy)[0];
}

// The same, with the means to replace the view by a newer answer. The view
// starts with what the window last knew; a read overtaken by a replacement
// (an install, a look again) is dropped.
export function useReplaceableEngineProbe(api: AvailabilityCalls, copy: SharedCopy<Availability>): [Availability | null, (view: Availability) => void] {
  const view = useShared(copy);
  useEffect(() => {
    let current = true;
    const take = (next: Availability, mark: number) => current && copy.offer(next, mark);
    void (async () => {
      const asked = copy.mark();
      const cached = await api.availability();
      if (cached.ok) take(cached.value, asked);
      if (cached.ok && cached.value.phase === "ready") return;
      const mark = copy.mark();
      const probed = await api.probeAvailability();
      if (probed.ok) take(probed.value, mark);
    })();
    return () => {
      current = false;
    };
  }, [api, copy]);
  const replace = useCallback((next: Availability) => copy.publish(next), [copy]);
  return [view, replace];
}
