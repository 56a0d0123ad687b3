// A standing Agent's terminal: its agent program in a pane of its own. The
// pane keeps its id across restarts (so the core can pick the Agent's
// conversation up again) and its session while the window lives (so moving
// between screens reattaches to the same terminal). Auto restarts the pane
// with an objective typed in; the build answers that it does not have Auto
// yet, and the pane says so.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { TerminalPane } from "../terminal/TerminalPane";
import type { ViewFactory } from "../terminal/terminal_view";
import { newId } from "../workspace/ids";
import type { AgentsApi } from "./agents_api";

const sessionOfAgent = new Map<string, string>();

function paneIdOf(agentId: string): string {
  const key = `vz.agent-pane.${agentId}`;
  try {
    const stored = localStorage.getItem(key);
    if (stored) return stored;
    const id = newId();
    localStorage.setItem(key, id);
    return id;
  } catch {
    // Without storage the pane still works; it starts anew next time.
    return newId();
  }
}

interface Props {
  client: CommandClient;
  api: AgentsApi;
  agentId: string;
  createView?: ViewFactory;
}

export function AgentTerminal({ client, api, agentId, createView }: Props) {
  const [paneId] = useState(() => paneIdOf(agentId));
  // The program runs in the Agent's home, which reading its mind creates
  // when it does not exist yet.
  const [home, setHome] = useState<{ ready: boolean; failure: Failure | null }>({ ready: false, failure: null });
  useEffect(() => {
    let current = true;
    void api.mind(agentId).then((outcome) => {
      if (current) setHome({ ready: outcome.ok, failure: outcome.ok ? null : outcome.failure });
    });
    return () => {
      current = false;
    };
  }, [api, agentId]);
  const [sessionId, setSessionIdState] = useState(() => {
    const known = sessionOfAgent.get(agentId);
    if (known) return known;
    const id = newId();
    sessionOfAgent.set(agentId, id);
    return id;
  });
  const setSessionId = (id: string) => {
    sessionOfAgent.set(agentId, id);
    setSessionIdState(id);
  };
  if (!home.ready) {
    return home.failure ? <FailureLine failure={home.failure} /> : <p className="vz-loading">Opening its home…</p>;
  }
  return (
    <div className="vz-agents-terminal">
      <TerminalPane
        key={sessionId}
        client={client}
        sessionId={sessionId}
        owner={{ kind: "agent", agentId, paneId }}
        focused
        onFocus={() => {}}
        onRestart={() => setSessionId(newId())}
        createView={createView}
      />
      <AutoRestart client={client} agentId={agentId} paneId={paneId} sessionId={sessionId} onRestarted={setSessionId} />
    </div>
  );
}

interface AutoProps {
  client: CommandClient;
  agentId: string;
  paneId: string;
  sessionId: string;
  onRestarted(sessionId: string): void;
}

// The size the replacement terminal starts at; the pane fits it to its
// screen once it shows it.
const kAutoSize = { columns: 80, rows: 24 };

// Gives the Agent a fresh terminal with an Auto objective typed in after its
// brief, as one run of Auto of its own.
function AutoRestart({ client, agentId, paneId, sessionId, onRestarted }: AutoProps) {
  const [objective, setObjective] = useState("");
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const restart = async () => {
    setBusy(true);
    const outcome = await client.call("restart_agent_terminal_for_autopilot", {
      request: {
        oldSessionId: sessionId,
        newSessionId: newId(),
        agentId,
        paneId,
        runId: newId(),
        generation: 1,
        prompt: objective,
        ...kAutoSize,
      },
    });
    setBusy(false);
    if (!outcome.ok) {
      setFailure(outcome.failure);
      return;
    }
    setFailure(null);
    const started = outcome.value as { sessionId?: unknown };
    if (typeof started.sessionId === "string") onRestarted(started.sessionId);
  };
  return (
    <form
      className="vz-agents-auto"
      aria-label="Auto"
      onSubmit={(event) => {
        event.preventDefault();
        void restart();
      }}
    >
      <input
        aria-label="Auto objective"
        placeholder="An objective for Auto"
        value={objective}
        onChange={(event) => setObjective(event.target.value)}
      />
      <button type="submit" disabled={busy || objective.trim() === ""}>
        Restart with Auto
      </button>
      {failure ? <FailureLine failure={failure} /> : null}
    </form>
  );
}
