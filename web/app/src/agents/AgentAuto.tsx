// Auto on an Agent's terminal pane: the user picks a mode (with a task of
// their own in the task mode) and starts a run, and stops it again; the run
// carries out the service's decisions in the pane (auto_run.ts) and says why
// it ended when it ends by itself.

import { useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { newId } from "../workspace/ids";
import type { AgentEngine } from "./agent_types";
import { type AutoMode, type AutoPane, type AutoProgress, AutoRun, goalOf, kAutoModes } from "./auto_run";

// What the pane has shown and whether its agent runs, kept by the pane.
export interface PaneFacts {
  output: string;
  running: boolean;
}

interface Props {
  client: CommandClient;
  agentId: string;
  paneId: string;
  engine: AgentEngine;
  sessionId: string;
  facts(): PaneFacts;
  onRestarted(sessionId: string): void;
}

interface Current {
  sessionId: string;
  facts(): PaneFacts;
  onRestarted(sessionId: string): void;
}

// The pane as a run sees it: `current` follows the pane's latest render,
// and a restart moves it onto the new session at once.
function paneOf(current: Current, ids: { agentId: string; paneId: string; engine: AgentEngine }): AutoPane {
  return {
    ...ids,
    sessionId: () => current.sessionId,
    running: () => current.facts().running,
    output: () => current.facts().output,
    size: () => ({ columns: 80, rows: 24 }),
    restarted: (id) => {
      current.sessionId = id;
      current.onRestarted(id);
    },
  };
}

export function AgentAuto({ client, agentId, paneId, engine, sessionId, facts, onRestarted }: Props) {
  const [mode, setMode] = useState<AutoMode>("task");
  const [task, setTask] = useState("");
  const [run, setRun] = useState<AutoRun | null>(null);
  const [progress, setProgress] = useState<AutoProgress | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  // The run reads the pane's current session, which a restart changes.
  const current = useRef<Current>({ sessionId, facts, onRestarted });
  Object.assign(current.current, { sessionId, facts, onRestarted });
  // A run does not outlive the screen.
  useEffect(() => () => void run?.stop(), [run]);

  const goal = goalOf(mode, task);
  const start = () => {
    if (goal === null) return;
    const pane = paneOf(current.current, { agentId, paneId, engine });
    const started = new AutoRun(client, pane, goal, newId(), setProgress);
    setRun(started);
    setSentence(null);
    setProgress({ turns: 0, objective: null });
    void started.run().then((end) => {
      setRun((now) => (now === started ? null : now));
      if (end.kind === "ended") setSentence(end.sentence);
    });
  };

  return (
    <form
      className="vz-agents-auto"
      aria-label="Auto"
      onSubmit={(event) => {
        event.preventDefault();
        if (run === null) start();
      }}
    >
      <GoalFields mode={mode} task={task} locked={run !== null} onMode={setMode} onTask={setTask} />
      {run === null ? (
        <button type="submit" disabled={goal === null}>
          Start Auto
        </button>
      ) : (
        <button type="button" onClick={() => void run.stop()}>
          Stop Auto
        </button>
      )}
      {run !== null && progress !== null && (
        <span role="status">
          {`Auto is running · ${progress.turns} turn${progress.turns === 1 ? "" : "s"}`}
          {progress.objective ? ` · ${progress.objective}` : ""}
        </span>
      )}
      {run === null && sentence !== null && <p className="vz-hint">{sentence}</p>}
    </form>
  );
}

interface GoalProps {
  mode: AutoMode;
  task: string;
  locked: boolean;
  onMode(mode: AutoMode): void;
  onTask(task: string): void;
}

// The run's mode, and the task's text while the task mode is chosen.
function GoalFields({ mode, task, locked, onMode, onTask }: GoalProps) {
  return (
    <>
      <select aria-label="Auto mode" value={mode} disabled={locked} onChange={(event) => onMode(event.target.value as AutoMode)}>
        {kAutoModes.map((one) => (
          <option key={one.mode} value={one.mode}>
            {one.label}
          </option>
        ))}
      </select>
      {mode === "task" && (
        <input aria-label="Auto task" placeholder="A task for Auto" value={task} disabled={locked} onChange={(event) => onTask(event.target.value)} />
      )}
    </>
  );
}
