// The lines for a launch the core refused because a seat's program is not
// on this computer: which program is missing and the line that installs it
// (the core's plan, from the engine catalog), so the core's sentence does not
// stand alone.

import type { CommandClient } from "../bridge/command_client";
import { missingProgramLine } from "../shell/program_installs";
import type { EngineId } from "./launch";

export const kTerminalUnavailable = "terminal_unavailable";

export async function missingProgramLines(client: CommandClient, engines: readonly EngineId[]): Promise<string[]> {
  // Looked for afresh: the launch has just not found one of them.
  const availability = await client.call("probe_agent_availability", { request: { supportedSchemaVersion: 1, force: true } });
  if (!availability.ok) return [];
  const missing = [...new Set(engines)].filter(
    (engine) => engine !== "terminal" && availability.value.teammates.some((teammate) => teammate.engine === engine && !teammate.installed),
  );
  return Promise.all(
    missing.map(async (engine) => {
      const line = missingProgramLine(engine).text;
      const plan = await client.call("plan_agent_install", { request: { supportedSchemaVersion: 1, engine, action: "install" } });
      if (plan.ok) return `${line} Install it in a terminal with: ${plan.value.displayLine}`;
      return `${line} ${plan.failure.message}`;
    }),
  );
}
