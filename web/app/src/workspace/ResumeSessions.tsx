// The workspace's resumable agent sessions, newest first: this app's own
// saved conversations and the agent panes the Mac app migration carried
// over. Choosing one reopens it in a pane of its own, which resumes its
// conversation (or says why it cannot, with Start fresh).

import { useState } from "react";

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import { programLabel } from "./launch";

export type ResumableSession = ReplyOf<"legacy_agent_sessions">["sessions"][number];

interface Props {
  client: CommandClient;
  workspaceId: string;
  onResume(session: ResumableSession): void;
}

const dateOf = (unixMs: number) => new Date(unixMs).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

export function sessionLabel(session: ResumableSession): string {
  return `${programLabel(session.engine)} · ${session.title ?? "Untitled conversation"} · ${dateOf(session.updatedAtUnixMs)}`;
}

export function ResumeSessions({ client, workspaceId, onResume }: Props) {
  const [open, setOpen] = useState(false);
  const [sessions, setSessions] = useState<ResumableSession[] | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);

  const toggle = async () => {
    setOpen(!open);
    setSentence(null);
    if (open) return;
    setSessions(null);
    const read = await client.call("legacy_agent_sessions", { request: { schemaVersion: 1, workspaceId } });
    if (!read.ok) setSentence(read.failure.message);
    else if (read.value.sessions.length === 0) setSentence("No agent sessions to resume in this workspace.");
    else setSessions(read.value.sessions);
  };
  const choose = (session: ResumableSession) => {
    setOpen(false);
    onResume(session);
  };

  return (
    <span className="vz-pane-conversations">
      <button type="button" className="vz-button" data-action="resume" aria-haspopup="menu" aria-expanded={open} onClick={() => void toggle()}>
        Resume…
      </button>
      {open && sessions !== null ? (
        <ul className="vz-menu" role="menu" aria-label="Sessions to resume">
          {sessions.map((session) => (
            <li key={session.paneId}>
              <button type="button" role="menuitem" onClick={() => choose(session)}>
                {sessionLabel(session)}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {open && sentence !== null ? (
        <span className="vz-muted" role="status">
          {sentence}
        </span>
      ) : null}
    </span>
  );
}
