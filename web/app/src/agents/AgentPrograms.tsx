// The agent programs of this computer, installed ones first, each with what
// the probe said of a missing one; the list is the same reading of the probe
// that every list of programs uses, drawn at once and filled in when the
// probe answers. A program is installed, signed in or given what it needs
// from here, each through its exact command line first.

import { useContext, useState } from "react";

import { engineState, useEngineAvailability, useReplaceEngineAvailability } from "../chat/chat_engines";
import { type AgentEngine, agentEngineLabels, kAgentEngines } from "./agent_types";
import type { InstallAction } from "./agents_api";
import { ProgramInstall, ProgramInstallCalls } from "./ProgramInstall";
import { kProgramInstalls } from "./program_installs";

// The programs in the list's order: installed first, each group in the
// catalog's order.
export function programOrder(installed: (engine: AgentEngine) => boolean): AgentEngine[] {
  return [...kAgentEngines.filter(installed), ...kAgentEngines.filter((engine) => !installed(engine))];
}

export function AgentPrograms() {
  const view = useEngineAvailability();
  const calls = useContext(ProgramInstallCalls);
  const replace = useReplaceEngineAvailability();
  const [open, setOpen] = useState<{ engine: AgentEngine; action: InstallAction } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [looking, setLooking] = useState(false);
  const probing = view === null || view.isLoading;
  const order = programOrder((engine) => engineState(view, engine).installed);

  const lookAgain = async () => {
    if (calls === null) return;
    setLooking(true);
    const reprobed = await calls.api.reprobeAvailability();
    setLooking(false);
    setFailure(reprobed.ok ? null : reprobed.failure.message);
    if (reprobed.ok) replace(reprobed.value);
  };

  return (
    <section className="vz-agent-programs" aria-label="Agent programs">
      <div className="vz-agent-programs-head">
        <h2 className="vz-section-title">Agent programs</h2>
        <button type="button" className="vz-button" disabled={looking || calls === null} onClick={() => void lookAgain()}>
          Look again
        </button>
        {probing ? <span className="vz-muted" role="status">Looking for agent programs…</span> : null}
      </div>
      {view?.issue ? <p className="vz-muted">{view.issue}</p> : null}
      {failure !== null ? <p role="alert">{failure}</p> : null}
      <ul className="vz-agent-program-list">
        {order.map((engine) => {
          const state = engineState(view, engine);
          const actions: InstallAction[] = state.installed ? ["signIn"] : ["install", "prerequisite"];
          const name = kProgramInstalls[engine].name;
          return (
            <li key={engine} data-engine={engine} data-installed={state.installed}>
              <span className="vz-agent-program-name">
                <strong>{agentEngineLabels[engine]}</strong>{" "}
                <span className="vz-muted">{state.installed ? (view === null ? "" : "Installed") : "Not installed"}</span>
              </span>
              {state.diagnostic ? <p className="vz-muted vz-agent-program-diagnostic">{state.diagnostic}</p> : null}
              <span className="vz-agent-program-actions">
                {actions.map((action) => (
                  <button key={action} type="button" onClick={() => setOpen({ engine, action })}>
                    {kActionLabels[action]}
                  </button>
                ))}
              </span>
              {open?.engine === engine ? (
                <ProgramInstall key={open.action} engine={engine} name={name} action={open.action} lookAgain={false} />
              ) : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

const kActionLabels: Record<InstallAction, string> = {
  install: "Install…",
  signIn: "Sign in…",
  prerequisite: "Prerequisites…",
};
