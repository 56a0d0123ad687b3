// Installing a missing agent program from the page: the user asks, sees the
// exact command line the core will run (the engine catalog's, planned for
// this machine's shell), confirms it, and watches it run in a terminal they
// can type into. When its program ends, the core looks for the program
// again and the page's lists follow its answer.

import { createContext, useContext, useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import type { ReplyOf } from "@vz/commands";
import { useReplaceEngineAvailability } from "../chat/chat_engines";
import { TerminalPane } from "../terminal/TerminalPane";
import type { ReadReply, StartResult, TerminalSize } from "../terminal/terminal_commands";
import type { ViewFactory } from "../terminal/terminal_view";
import { newId } from "../workspace/ids";
import type { AgentEngine } from "./agent_types";
import type { AgentsApi, InstallAction } from "./agents_api";

// What the install controls call; none where a screen offers no installs.
export const ProgramInstallCalls = createContext<{ client: CommandClient; api: AgentsApi } | null>(null);

type Plan = ReplyOf<"plan_agent_install">;
type Started = ReplyOf<"start_agent_install">;

type Step =
  | { step: "idle" }
  | { step: "confirming"; plan: Plan }
  | { step: "running"; plan: Plan; started: Started }
  | { step: "done"; sentence: string };

// An install terminal's start as a pane takes it: the first start comes
// from the confirmation; the pane's own start rejoins it at the pane's size.
export function installStarter(api: AgentsApi, engine: AgentEngine, action: InstallAction, sessionId: string) {
  return async (size: TerminalSize): Promise<Outcome<StartResult>> => {
    const started = await api.startInstall(engine, action, sessionId, size.columns, size.rows);
    if (!started.ok) return started;
    return { ok: true, value: { sessionId: started.value.sessionId, attachedToExisting: true, host: { backend: "posix" } } };
  };
}

// The line an install would run on this machine; none where it has no
// way, with the core's sentence saying why.
function usePlannedInstall(calls: { api: AgentsApi } | null, engine: AgentEngine, action: InstallAction) {
  const [plan, setPlan] = useState<{ plan: Plan | null; refusal: string | null }>({ plan: null, refusal: null });
  useEffect(() => {
    let current = true;
    setPlan({ plan: null, refusal: null });
    void calls?.api.planInstall(engine, action).then((planned) => {
      if (current) setPlan(planned.ok ? { plan: planned.value, refusal: null } : { plan: null, refusal: planned.failure.message });
    });
    return () => {
      current = false;
    };
  }, [calls, engine, action]);
  return plan;
}

// What each action's controls say, and what its end found.
interface ActionWords {
  button(name: string): string;
  intro: string;
  run: string;
  done: string;
  missed: string;
}

const kActionWords: Record<InstallAction, ActionWords> = {
  install: {
    button: (name) => `Install ${name}…`,
    intro: "Install it in a terminal with: ",
    run: "Run the install",
    done: "is installed.",
    missed: "was not found after the install.",
  },
  signIn: {
    button: (name) => `Sign in to ${name}…`,
    intro: "Sign in in a terminal with: ",
    run: "Run the sign-in",
    done: "is set up.",
    missed: "was not found after the sign-in.",
  },
  prerequisite: {
    button: (name) => `Install what ${name} needs…`,
    intro: "Install what it needs in a terminal with: ",
    run: "Run the install",
    done: "is installed.",
    missed: "was not found after the install.",
  },
};

interface Props {
  engine: AgentEngine;
  name: string;
  action?: InstallAction;
  // Whether to offer a look again beside the action (a list has its own).
  lookAgain?: boolean;
  // The install terminal's screen (tests give their own).
  createView?: ViewFactory;
}

export function ProgramInstall({ engine, name, action = "install", lookAgain: offerLookAgain = true, createView }: Props) {
  const calls = useContext(ProgramInstallCalls);
  const replaceAvailability = useReplaceEngineAvailability();
  const [step, setStep] = useState<Step>({ step: "idle" });
  const [failure, setFailure] = useState<string | null>(null);
  const { plan, refusal } = usePlannedInstall(calls, engine, action);
  const words = kActionWords[action];
  if (calls === null) return null;
  const { client, api } = calls;
  // Every call shows its refusal; a success clears the last one.
  const answered = <T,>(outcome: Outcome<T>): T | null => {
    setFailure(outcome.ok ? null : outcome.failure.message);
    return outcome.ok ? outcome.value : null;
  };

  const run = async (confirmed: Plan) => {
    const started = answered(await api.startInstall(engine, action, newId(), 100, 24));
    if (started !== null) setStep({ step: "running", plan: confirmed, started });
  };
  const complete = async (started: Started, exitCode: number | null) => {
    const completed = answered(await api.completeInstall(engine, started.installId, exitCode));
    if (completed === null) return;
    replaceAvailability(completed.availability);
    setStep({ step: "done", sentence: `${name} ${completed.detected ? words.done : words.missed}` });
  };
  const lookAgain = async () => {
    const reprobed = answered(await api.reprobeAvailability());
    if (reprobed !== null) replaceAvailability(reprobed);
  };

  return (
    <div className="vz-agents-program-install" data-engine={engine} data-action={action} data-step={step.step}>
      {step.step === "idle" || step.step === "done" ? (
        <InstallActions
          words={words}
          name={name}
          lookAgain={offerLookAgain}
          plan={plan}
          sentence={step.step === "done" ? step.sentence : null}
          onInstall={(planned) => setStep({ step: "confirming", plan: planned })}
          onLookAgain={() => void lookAgain()}
        />
      ) : null}
      {step.step === "confirming" ? (
        <InstallConfirm name={name} words={words} plan={step.plan} onRun={() => void run(step.plan)} onCancel={() => setStep({ step: "idle" })} />
      ) : null}
      {step.step === "running" ? (
        <InstallTerminal
          client={client}
          api={api}
          engine={engine}
          started={step.started}
          createView={createView}
          onExit={(code) => void complete(step.started, code)}
          onRestart={() => setStep({ step: "confirming", plan: step.plan })}
        />
      ) : null}
      {failure !== null ? <p role="alert">{failure}</p> : null}
      {refusal !== null && step.step === "idle" ? <p className="vz-muted">{refusal}</p> : null}
    </div>
  );
}

interface ActionsProps {
  words: ActionWords;
  name: string;
  lookAgain: boolean;
  plan: Plan | null;
  sentence: string | null;
  onInstall(plan: Plan): void;
  onLookAgain(): void;
}

function InstallActions({ words, name, lookAgain, plan, sentence, onInstall, onLookAgain }: ActionsProps) {
  return (
    <div className="vz-agents-install-actions">
      {sentence !== null ? <span role="status">{sentence}</span> : null}
      {plan !== null ? (
        <>
          <span>{words.intro}</span>
          <code className="vz-agents-install">{plan.displayLine}</code>
          <button type="button" className="vz-button" onClick={() => onInstall(plan)}>
            {words.button(name)}
          </button>
        </>
      ) : null}
      {lookAgain ? (
        <button type="button" className="vz-button" onClick={onLookAgain}>
          Check again
        </button>
      ) : null}
    </div>
  );
}

// The exact line, shown before anything runs; nothing runs without "Run".
interface ConfirmProps {
  name: string;
  words: ActionWords;
  plan: Plan;
  onRun(): void;
  onCancel(): void;
}

function InstallConfirm({ name, words, plan, onRun, onCancel }: ConfirmProps) {
  return (
    <div className="vz-agents-install-confirm" role="group" aria-label={words.button(name).replace("…", "")}>
      <p>This command runs in a terminal in your home folder:</p>
      <code className="vz-agents-install">{plan.displayLine}</code>
      <p className="vz-agents-install-docs">Installation notes: {plan.docsUrl}</p>
      <button type="button" className="vz-button" onClick={onRun}>
        {words.run}
      </button>
      <button type="button" className="vz-button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

interface TerminalProps {
  client: CommandClient;
  api: AgentsApi;
  engine: AgentEngine;
  started: Started;
  createView?: ViewFactory;
  onExit(code: number | null): void;
  onRestart(): void;
}

function InstallTerminal({ client, api, engine, started, createView, onExit, onRestart }: TerminalProps) {
  const [starter] = useState(() => installStarter(api, engine, started.action, started.sessionId));
  const [told, setTold] = useState(false);
  const observer = {
    read: (reply: ReadReply) => {
      if (reply.kind !== "exited" || told) return;
      setTold(true);
      onExit(reply.status?.code ?? null);
    },
  };
  return (
    <div className="vz-agents-install-terminal">
      <code className="vz-agents-install">{started.displayLine}</code>
      <TerminalPane
        client={client}
        sessionId={started.sessionId}
        owner={{ kind: "agentInstall", installId: started.installId, engine }}
        focused
        onFocus={() => {}}
        onRestart={onRestart}
        observer={observer}
        starter={starter}
        createView={createView}
      />
    </div>
  );
}
