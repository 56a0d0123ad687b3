// A standing Agent's terminal: its agent program in a pane of its own. The
// pane keeps its id across restarts (so the core can pick the Agent's
// conversation up again) and its session while the window lives (so moving
// between screens reattaches to the same terminal). Auto runs in the pane:
// the pane keeps what its terminal showed and whether its agent still runs
// for it.

import { useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { TerminalPane } from "../terminal/TerminalPane";
import type { TerminalObserver } from "../terminal/terminal_commands";
import type { ViewFactory } from "../terminal/terminal_view";
import { newId } from "../workspace/ids";
import { AgentAuto, type PaneFacts } from "./AgentAuto";
import type { AgentEngine } from "./agent_types";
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
  engine: AgentEngine;
  createView?: ViewFactory;
}

// The output a pane keeps for Auto, in characters (Auto sends the last
// 16,000 bytes of it once escape sequences are dropped).
const kKeptOutput = 64 * 1024;

// Follows a pane's terminal: its output as text and whether it runs.
function usePaneFacts(sessionId: string): { facts: () => PaneFacts; observer: TerminalObserver } {
  const facts = useRef<PaneFacts>({ output: "", running: false });
  const observer = useMemo<TerminalObserver>(() => {
    facts.current = { output: "", running: false };
    const decoder = new TextDecoder();
    return {
      started: () => (facts.current.running = true),
      read: (reply) => {
        if (reply.kind === "exited") facts.current.running = false;
        if (reply.kind !== "output" || reply.bytesBase64 === undefined) return;
        const bytes = Uint8Array.from(atob(reply.bytesBase64), (char) => char.charCodeAt(0));
        facts.current.output = (facts.current.output + decoder.decode(bytes, { stream: true })).slice(-kKeptOutput);
      },
    };
  }, [sessionId]);
  return { facts: () => facts.current, observer };
}

export function AgentTerminal({ client, api, agentId, engine, createView }: Props) {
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
  const { facts, observer } = usePaneFacts(sessionId);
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
        observer={observer}
      />
      <AgentAuto
        client={client}
        agentId={agentId}
        paneId={paneId}
        engine={engine}
        sessionId={sessionId}
        facts={facts}
        onRestarted={setSessionId}
      />
    </div>
  );
}
