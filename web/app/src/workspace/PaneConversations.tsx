// The conversations of an agent pane, from the tab bar's menu: resume the
// pane's conversation, start fresh, or bring back one of its earlier
// conversations. The core records the choice; the pane follows it the next
// time its agent starts.

import { useState } from "react";

import type { ReplyOf, RequestOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";

type Engine = RequestOf<"agent_pane_history">["request"]["engine"];
type History = ReplyOf<"agent_pane_history">;
type Choice = { kind: "resume" } | { kind: "startFresh" } | { kind: "previous"; key: string };

const v = 1;

// The engine of a launch pane's record, when it names an agent program
// (the core refuses one it does not know, in its own sentence).
export function engineOfRuntime(runtime: Record<string, unknown> | undefined): Engine | null {
  const engine = runtime?.engine;
  return typeof engine === "string" && engine !== "" && engine !== "terminal" ? (engine as Engine) : null;
}

interface Props {
  client: CommandClient;
  workspaceId: string;
  paneId: string;
  engine: Engine;
}

const dateOf = (unixMs: number) => new Date(unixMs).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

export function PaneConversations({ client, workspaceId, paneId, engine }: Props) {
  const [open, setOpen] = useState(false);
  const [history, setHistory] = useState<History | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  const pane = { schemaVersion: v, workspaceId, paneId, engine };

  const show = async () => {
    setOpen(!open);
    setSentence(null);
    if (open) return;
    const read = await client.call("agent_pane_history", { request: pane });
    if (read.ok) setHistory(read.value);
    else setSentence(read.failure.message);
  };
  const choose = async (choice: Choice) => {
    const chosen = await client.call("agent_pane_resume_choice", { request: { ...pane, choice } });
    setOpen(false);
    setSentence(chosen.ok ? "The pane follows this choice the next time its agent starts." : chosen.failure.message);
  };

  return (
    <span className="vz-pane-conversations">
      <button type="button" className="vz-button" aria-haspopup="menu" aria-expanded={open} onClick={() => void show()}>
        Conversations
      </button>
      {open ? (
        <ul className="vz-menu" role="menu" aria-label="Conversations of this pane">
          <li>
            <button type="button" role="menuitem" onClick={() => void choose({ kind: "resume" })}>
              Resume the conversation
            </button>
          </li>
          <li>
            <button type="button" role="menuitem" onClick={() => void choose({ kind: "startFresh" })}>
              Start fresh
            </button>
          </li>
          {(history?.conversations ?? []).map((conversation) => (
            <li key={conversation.key}>
              <button type="button" role="menuitem" onClick={() => void choose({ kind: "previous", key: conversation.key })}>
                Earlier conversation, {dateOf(conversation.startedAtUnixMs ?? conversation.archivedAtUnixMs)}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {sentence !== null ? (
        <span className="vz-muted" role="status">
          {sentence}
        </span>
      ) : null}
    </span>
  );
}
