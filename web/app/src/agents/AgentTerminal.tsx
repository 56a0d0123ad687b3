// A standing Agent's terminal: its agent program in a pane of its own. The
// pane keeps its id across restarts (so the core can pick the Agent's
// conversation up again) and its session while the window lives (so moving
// between screens reattaches to the same terminal).

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { TerminalPane } from "../terminal/TerminalPane";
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
}

export function AgentTerminal({ client, api, agentId }: Props) {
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
  const [sessionId, setSessionId] = useState(() => {
    const known = sessionOfAgent.get(agentId);
    if (known) return known;
    const id = newId();
    sessionOfAgent.set(agentId, id);
    return id;
  });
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
        onRestart={() => {
          const id = newId();
          sessionOfAgent.set(agentId, id);
          setSessionId(id);
        }}
      />
    </div>
  );
}
