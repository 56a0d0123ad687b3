// What the end of a live call with Tavren does: the call goes into Tavren's
// call journal, and its transcript is handed over for review. The core
// decides both: it records nothing while Tavren's memory is off, and starts
// a review only when the user switched call review on, memory is on, the
// review mode is not "off" and the user said enough. The Tavren settings
// on the page hear what came of it: the memory view after the journal
// entry, that a review is running, and the review's view when it answered
// (none when it failed: the settings read the review again).

import type { CommandClient } from "../bridge/command_client";
import type { FinishedCall } from "../voice/live_call";
import { type MemoryView, PersonaCommands, type ReviewView } from "./persona";

export type CallNews = { kind: "recorded"; memory: MemoryView } | { kind: "reviewing" } | { kind: "reviewed"; view: ReviewView | null };

type Listener = (news: CallNews) => void;

const listeners = new WeakMap<CommandClient, Set<Listener>>();

// Hears the news of every call that ends on `client`'s page; answers the
// function that stops it.
export function listenToCalls(client: CommandClient, listener: Listener): () => void {
  let set = listeners.get(client);
  if (set === undefined) listeners.set(client, (set = new Set()));
  set.add(listener);
  return () => set.delete(listener);
}

function tell(client: CommandClient, news: CallNews) {
  for (const listener of listeners.get(client) ?? []) listener(news);
}

export async function endCall(client: CommandClient, call: FinishedCall): Promise<void> {
  const commands = new PersonaCommands(client);
  const recorded = await commands.recordCall({
    endedAt: call.endedAt,
    builderTurns: call.builderTurns,
    tools: [],
    summary: call.opening,
  });
  if (recorded.ok) tell(client, { kind: "recorded", memory: recorded.value });
  tell(client, { kind: "reviewing" });
  const reviewed = await commands.startReview(call.id, call.turns);
  tell(client, { kind: "reviewed", view: reviewed.ok ? reviewed.value : null });
}
