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
import { kProgramInstalls } from "../shell/program_installs";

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
  // Until the probe has answered, no program is known to be there or not.
  const known = !probing && view.phase !== "unavailable";
  const order = programOrder((engine) => engineState(view, engine).installed);
  const missing = known ? sharedMissingText(order.map((engine) => engineState(view, engine).diagnostic)) : null;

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
      <ProgramsHead checking={looking || calls === null} probing={probing} onCheck={() => void lookAgain()} />
      {view?.issue ? <p className="vz-muted">{view.issue}</p> : null}
      {failure !== null ? <p role="alert">{failure}</p> : null}
      {missing !== null ? <p className="vz-muted vz-agent-program-where">{missing.text}</p> : null}
      <ul className="vz-agent-program-list">
        {order.map((engine) => {
          const state = engineState(view, engine);
          const actions: InstallAction[] = !known ? [] : state.installed ? ["signIn"] : ["install", "prerequisite"];
          const diagnostic = known ? shortDiagnostic(state.diagnostic, missing) : null;
          const name = kProgramInstalls[engine].name;
          return (
            <li key={engine} data-engine={engine} data-installed={state.installed}>
              <span className="vz-agent-program-name">
                <strong>{agentEngineLabels[engine]}</strong>{" "}
                <span className="vz-muted">{!known ? (probing ? "Checking…" : "Unknown") : state.installed ? "Installed" : "Not installed"}</span>
              </span>
              {diagnostic ? <p className="vz-muted vz-agent-program-diagnostic">{diagnostic}</p> : null}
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

function ProgramsHead({ checking, probing, onCheck }: { checking: boolean; probing: boolean; onCheck(): void }) {
  return (
    <div className="vz-agent-programs-head">
      <h2 className="vz-section-title">Agent programs</h2>
      <button type="button" className="vz-button" disabled={checking} onClick={onCheck}>
        Check again
      </button>
      {probing ? <span className="vz-muted" role="status">Looking for agent programs…</span> : null}
    </div>
  );
}

// The probe says of each missing program where it looked, in one paragraph
// that differs only in the program's names: the list says it once, and each
// row only what was not found.
const kNotFound = " was not found on the PATH Velmora started with";

interface SharedMissing {
  text: string;
  // The part after the names, the same in every row.
  tail: string;
}

export function sharedMissingText(diagnostics: readonly (string | null)[]): SharedMissing | null {
  const first = diagnostics.find((text) => text !== null && text.includes(kNotFound));
  if (first === undefined || first === null) return null;
  const tail = first.slice(first.indexOf(kNotFound));
  return { text: `A program marked Not installed${tail}`, tail };
}

export function shortDiagnostic(diagnostic: string | null, missing: SharedMissing | null): string | null {
  if (diagnostic === null || missing === null || !diagnostic.endsWith(missing.tail)) return diagnostic;
  return `${diagnostic.slice(0, diagnostic.length - missing.tail.length)} was not found.`;
}

const kActionLabels: Record<InstallAction, string> = {
  install: "Install…",
  signIn: "Sign in…",
  prerequisite: "Prerequisites…",
};
