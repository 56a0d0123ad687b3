// What the window's screens share, in one store per window (per command
// client): the copies of each chat (and so the titles shown for them, held
// as parts), the Agents as last listed, the programs found on the machine
// and the accounts the usage meter shows. Each value follows the newest-copy rule of
// shared/shared_copy.ts: a screen publishes what a change answered, offers
// what a read answered, and follows the value as it changes. A screen's own
// shared part (its followed turns, its command calls) is made on first use
// by the screen that owns it, so this module draws no screen's code into the
// first screen's bundle.

import type { ReplyOf } from "@vz/commands";
import { useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import { SharedCopy } from "../shared/shared_copy";
import { onePer } from "../shared/store";
import { windowAccounts } from "./usage_meter";

export type AgentArrangement = ReplyOf<"list_agent_arrangement">;
export type AgentAvailability = ReplyOf<"get_agent_availability">;

export class PageStore {
  // The standing Agents in their arrangement, as listed last.
  readonly agents = new SharedCopy<AgentArrangement>();
  // The agent programs found on the machine.
  readonly availability = new SharedCopy<AgentAvailability>();
  // The accounts of the open agent panes and of the open chat (one set per
  // window: the panes report theirs as their output is read).
  readonly usage = windowAccounts;
  private readonly parts = new Map<string, unknown>();

  // A part under `key`, made by `make` on first use: a screen's calls and
  // followed turns, and the chat copies of each set of chats (the Chat
  // screen's, each Agent's; chat/chat_state.ts).
  part<T>(key: string, make: () => T): T {
    if (!this.parts.has(key)) this.parts.set(key, make());
    return this.parts.get(key) as T;
  }
}

export const pageStore = onePer((_client: CommandClient) => new PageStore());

// The copy a screen shows, rendered again when it changes.
export function useShared<T>(copy: SharedCopy<T>): T | null {
  return useSyncExternalStore(copy.subscribe, copy.current);
}

// Reads `read` and offers its answer to `copy`; answers the copy as it then
// stands (the read's value, or a newer one), or null when the read failed.
export async function readInto<T>(
  copy: SharedCopy<T>,
  read: () => Promise<{ ok: true; value: T } | { ok: false }>,
): Promise<T | null> {
  const mark = copy.mark();
  const outcome = await read();
  if (!outcome.ok) return null;
  copy.offer(outcome.value, mark);
  return copy.current();
}
