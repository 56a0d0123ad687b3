// Why the application last ended, told once after a start: on the first
// screen and in the resume prompt. The core reads it once per run and
// answers the same summary to every caller.

import * as c from "../bridge/check";
import type { CommandClient } from "../bridge/command_client";

const restoreSummary = c.object(
  {
    schemaVersion: c.integer(0, 65535),
    reason: c.tagged("kind", {
      quit: c.object({}),
      unclean: c.object({}),
      reboot: c.object({}),
      update: c.object({ from: c.string, to: c.string }),
    }),
    sessionsEnded: c.boolean,
    agentsKeptRunning: c.integer(0, 65535),
  },
  // Set on a data folder's first start: there was no last run.
  { firstStart: c.boolean },
);

export type RestoreSummary = c.Checked<typeof restoreSummary>;

function endSentence(reason: RestoreSummary["reason"]): string {
  switch (reason.kind) {
    case "quit":
      return "Velmora was quit last time.";
    case "update":
      return `Velmora was updated from ${reason.from} to ${reason.to}.`;
    case "reboot":
      return "Velmora was quit and the computer has restarted since.";
    case "unclean":
      return "Velmora found no clean end of its last run.";
  }
}

// What the notice says, or null when there is nothing to tell: on a first
// start, and after a quit that left nothing running and ended nothing (a
// turn the quit stopped says so in its own chat). An update and an end that
// was not clean are told whatever came with them.
export function restoreSentence(summary: RestoreSummary): string | null {
  if (summary.firstStart === true) return null;
  const news: string[] = [];
  if (summary.sessionsEnded) news.push("Its terminal sessions were ended.");
  const kept = summary.agentsKeptRunning;
  if (kept > 0) news.push(kept === 1 ? "1 agent kept running." : `${kept.toLocaleString()} agents kept running.`);
  const { reason } = summary;
  if ((reason.kind === "quit" || reason.kind === "reboot") && news.length === 0) return null;
  return [endSentence(reason), ...news].join(" ");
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
