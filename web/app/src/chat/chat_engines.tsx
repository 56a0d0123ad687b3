// Which chat engines this machine has, as the core's agent probe found them.
// Until the probe has answered (or when it cannot), every engine is offered.

import { createContext, useContext, useEffect, useState } from "react";

import type { ReplyOf } from "@vz/commands";

import type { ChatApi } from "./chat_api";
import { type ChatProvider, kChatProviders } from "./chat_types";

export type Availability = ReplyOf<"get_agent_availability">;

// The engine id the probe reports for each chat engine.
const kProviderEngines: Record<ChatProvider, Availability["teammates"][number]["engine"]> = {
  claude: "claude-code",
  codex: "codex",
  opencode: "open-code",
  cursor: "cursor",
  grok: "grok",
};

// The chat engines the view counts as installed (before a probe, all).
export function installedProviders(view: Availability): ReadonlySet<ChatProvider> {
  const installed = new Set(view.teammates.filter((teammate) => teammate.installed).map((teammate) => teammate.engine));
  return new Set(kChatProviders.filter((provider) => installed.has(kProviderEngines[provider])));
}

const allProviders: ReadonlySet<ChatProvider> = new Set(kChatProviders);

export const ChatEngines = createContext<ReadonlySet<ChatProvider>>(allProviders);

export function useInstalledProviders(): ReadonlySet<ChatProvider> {
  return useContext(ChatEngines);
}

// The cached answer at once, then the settled probe.
export function useChatEngineProbe(api: ChatApi): ReadonlySet<ChatProvider> {
  const [installed, setInstalled] = useState<ReadonlySet<ChatProvider>>(allProviders);
  useEffect(() => {
    let current = true;
    const take = (view: Availability) => {
      // A failed probe knows nothing: offer every engine rather than none.
      if (current && view.phase !== "unavailable") setInstalled(installedProviders(view));
    };
    void (async () => {
      const cached = await api.availability();
      if (cached.ok) take(cached.value);
      if (cached.ok && cached.value.phase === "ready") return;
      const probed = await api.probeAvailability();
      if (probed.ok) take(probed.value);
    })();
    return () => {
      current = false;
    };
  }, [api]);
  return installed;
}
