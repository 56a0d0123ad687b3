// Why the application last ended, told once after a start: on the first
// screen and in the resume prompt. The core reads it once per run and
// answers the same summary to every caller.

import * as c from "../bridge/check";
import type { CommandClient } from "../bridge/command_client";

const restoreSummary = c.object({
  schemaVersion: c.integer(0, 65535),
  reason: c.tagged("kind", {
    quit: c.object({}),
    unclean: c.object({}),
    reboot: c.object({}),
    update: c.object({ from: c.string, to: c.string }),
  }),
  sessionsEnded: c.boolean,
  agentsKeptRunning: c.integer(0, 65535),
});

export type RestoreSummary = c.Checked<typeof restoreSummary>;

export function restoreSentence(summary: RestoreSummary): string {
  const { reason } = summary;
  const parts = [
    reason.kind === "quit"
      ? "Velmora was quit last time."
      : reason.kind === "update"
        ? `Velmora was updated from ${reason.from} to ${reason.to}.`
        : reason.kind === "reboot"
          ? "Velmora was quit and the computer has restarted since."
          : "Velmora found no clean end of its last run.",
  ];
  if (summary.sessionsEnded) parts.push("Its terminal sessions were ended.");
  const kept = summary.agentsKeptRunning;
  if (kept > 0) parts.push(kept === 1 ? "1 agent kept running." : `${kept.toLocaleString()} agents kept running.`);
  return parts.join(" ");
}

const loaded = new WeakMap<CommandClient, Promise<RestoreSummary | null>>();

// The summary of this run, asked for once per client (null when the core
// cannot tell).
export function loadRestoreSummary(client: CommandClient): Promise<RestoreSummary | null> {
  let summary = loaded.get(client);
  if (summary === undefined) {
    summary = client
      .callWith("get_restore_summary", restoreSummary, { request: { supportedSchemaVersion: 2 } })
      .then((outcome) => (outcome.ok ? outcome.value : null));
    loaded.set(client, summary);
  }
  return summary;
}
