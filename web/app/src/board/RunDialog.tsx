// Starting a run of a task: the workspace, the implementing Agent, an
// optional reviewer and "New project (task folder)". The choice is checked
// by the core as it changes, and its sentence shown under the pickers. The
// receipt is drawn once per dialog, so a second click starts no second run.

import { useCallback, useEffect, useRef, useState } from "react";

import type { AgentNames } from "../shell/agent_names";
import { useEscapeCloses } from "../shared/dialog_keys";
import type { BoardState } from "./board_state";
import type { RunChoice } from "./board_api";
import type { Task } from "./board_view";
import { Picker, byName } from "./Picker";

export interface RunAgent {
  id: string;
  name: string;
}

export interface RunPlace {
  id: string;
  displayName: string;
  ssh?: unknown;
}

interface Props {
  state: BoardState;
  task: Task;
  agents: AgentNames;
  workspaces: readonly RunPlace[];
  onMakeAgent(): void;
  onClose(): void;
}

export const kNoAgentYet = "Make an Agent first: a task runs as one of your Agents.";

function useSelectionCheck(state: BoardState, choice: RunChoice) {
  const [problem, setProblem] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const { workspaceId, agentId, reviewerId } = choice;
  useEffect(() => {
    if (workspaceId === "" || agentId === "") return;
    let current = true;
    setChecking(true);
    void state.api.validate({ workspaceId, agentId, reviewerId }).then((checked) => {
      if (!current) return;
      setChecking(false);
      setProblem(checked.ok ? null : checked.failure.message);
    });
    return () => {
      current = false;
    };
  }, [state.api, workspaceId, agentId, reviewerId]);
  return { problem, checking };
}

// The Agents as they stand when the dialog opens, the first of them chosen
// once they are known.
function useRunAgents(names: AgentNames, set: (part: Partial<RunChoice>) => void, chosen: string) {
  const { reload, agents } = names;
  useEffect(() => void reload(), [reload]);
  const first = agents[0]?.id;
  useEffect(() => {
    if (chosen === "" && first !== undefined) set({ agentId: first });
  }, [chosen, first, set]);
}

export function RunDialog({ state, task, agents: names, workspaces, onMakeAgent, onClose }: Props) {
  const agents = names.agents;
  const local = workspaces.filter((workspace) => workspace.ssh === undefined);
  const [receipt] = useState(() => crypto.randomUUID());
  const [choice, setChoice] = useState<RunChoice>({ workspaceId: local[0]?.id ?? "", agentId: agents[0]?.id ?? "", reviewerId: null });
  const dialog = useRef<HTMLDivElement | null>(null);
  useEscapeCloses(dialog, onClose);
  const [newProject, setNewProject] = useState(false);
  const [starting, setStarting] = useState(false);
  const { problem, checking } = useSelectionCheck(state, choice);
  const unavailable = state.runs !== null && !state.runs.available;
  const start = async () => {
    setStarting(true);
    const started = await state.api.execute(task.id, choice, newProject, receipt);
    setStarting(false);
    state.setRefusal(started.ok ? null : { at: "run-dialog", message: started.failure.message });
    if (started.ok) onClose();
  };
  const set = useCallback((part: Partial<RunChoice>) => setChoice((now) => ({ ...now, ...part })), []);
  useRunAgents(names, set, choice.agentId);
  return (
    <div role="dialog" aria-label={`Run ${task.id}`} className="vz-board-dialog" ref={dialog}>
      <h3>Run {task.id}</h3>
      {names.read && agents.length === 0 && <NoAgentYet onMakeAgent={onMakeAgent} />}
      <Picker
        label="Workspace"
        value={choice.workspaceId}
        options={local.map((workspace) => ({ value: workspace.id, name: workspace.displayName }))}
        onChange={(workspaceId) => set({ workspaceId })}
      />
      <Picker label="Agent" value={choice.agentId} options={byName(agents)} onChange={(agentId) => set({ agentId })} />
      <Picker
        label="Reviewer"
        value={choice.reviewerId ?? ""}
        options={byName(agents)}
        empty="The same Agent"
        onChange={(reviewer) => set({ reviewerId: reviewer === "" ? null : reviewer })}
      />
      {problem !== null && <p role="alert">{problem}</p>}
      <label className="vz-board-check">
        <input type="checkbox" checked={newProject} onChange={(event) => setNewProject(event.target.checked)} />
        New project (task folder)
      </label>
      {state.refusal?.at === "run-dialog" && <p role="alert">{state.refusal.message}</p>}
      <DialogActions
        ready={!(unavailable || starting || checking || problem !== null || choice.workspaceId === "" || choice.agentId === "")}
        onStart={() => void start()}
        onClose={onClose}
      />
    </div>
  );
}

function NoAgentYet({ onMakeAgent }: { onMakeAgent: Props["onMakeAgent"] }) {
  return (
    <p role="status">
      {kNoAgentYet}{" "}
      <button type="button" onClick={onMakeAgent}>New Agent</button>
    </p>
  );
}

function DialogActions({ ready, onStart, onClose }: { ready: boolean; onStart(): void; onClose(): void }) {
  return (
    <div className="vz-board-actions">
      <button type="button" disabled={!ready} onClick={onStart}>
        Start
      </button>
      <button type="button" onClick={onClose}>Cancel</button>
    </div>
  );
}
