// The page's line where an Agent's program is missing on this computer: which
// program, and how to install it.

import { engineState, programLabel, useEngineAvailability } from "../chat/chat_engines";
import { type AgentEngine, agentEngineLabels, kAgentEngines } from "./agent_types";
import { ProgramInstall } from "./ProgramInstall";
import { kProgramInstalls, missingProgramLine } from "../shell/program_installs";

export function useProgramMissing(engine: AgentEngine): boolean {
  const view = useEngineAvailability();
  return engine !== "terminal" && !engineState(view, engine).installed;
}

export function MissingProgram({ engine }: { engine: AgentEngine }) {
  const missing = useProgramMissing(engine);
  if (!missing) return null;
  const line = missingProgramLine(engine);
  return (
    <div className="vz-agents-missing-program">
      <p className="vz-agents-missing" role="status" data-engine={engine}>
        {line.text}
      </p>
      <ProgramInstall engine={engine} name={kProgramInstalls[engine].name} />
    </div>
  );
}

// The options of an Agent's program, the missing ones marked as every list
// of programs marks them.
export function ProgramOptions({ engines = kAgentEngines }: { engines?: readonly AgentEngine[] }) {
  const view = useEngineAvailability();
  return (
    <>
      {engines.map((id) => (
        <option key={id} value={id}>
          {id === "terminal" ? agentEngineLabels[id] : programLabel(agentEngineLabels[id], engineState(view, id))}
        </option>
      ))}
    </>
  );
}
