// What the window's screens share, in one store per window (per command
// client): the Agents as last listed and the programs found on the
// machine. Each value follows the newest-copy rule of shared/shared_copy.ts:
// a screen publishes what a change answered, offers what a read answered,
// and follows the value as it changes. What a screen keeps for itself (its
// followed turns, its command calls, its chat copies) is made on first use
// by the screen that owns it, so this module draws no screen's code into the
// first screen's bundle.

import type { ReplyOf } from "@vz/commands";
import { useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { SharedCopy } from "../shared/shared_copy";
import { onePer } from "../shared/store";

export type AgentArrangement = ReplyOf<"list_agent_arrangement">;
export type AgentAvailability = ReplyOf<"get_agent_availability">;

export class PageStore {
  // The standing Agents in their arrangement, as listed last.
  readonly agents = new SharedCopy<AgentArrangement>();
  // The agent programs found on the machine.
  readonly availability = new SharedCopy<AgentAvailability>();
}

export const pageStore = onePer((_client: CommandClient) => new PageStore());

// The copy a screen shows, rendered again when it changes.
export function useShared<T>(copy: SharedCopy<T>): T | null {
  return useSyncExternalStore(copy.subscribe, copy.current);
}

// Reads `read` and offers its answer to `copy`; answers the read's outcome
// (the copy as it then stands is the read's value, or a newer one).
export async function readInto<T>(copy: SharedCopy<T>, read: () => Promise<Outcome<T>>): Promise<Outcome<T>> {
  const mark = copy.mark();
  const outcome = await read();
  if (outcome.ok) copy.offer(outcome.value, mark);
  return outcome;
}
