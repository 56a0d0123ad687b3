// Launching a workspace session: up to six seats, each an agent program (or
// a plain terminal) with an optional label and startup text, and one task
// text, started together by `launch_workspace_terminals`.

import type { ReplyOf, RequestOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { newId } from "./ids";
import type { PaneLeaf, WorkspaceTerminalRuntime } from "./pane_tree";

export const kMaxSeats = 6;

// An engine id, as a seat of the launch request names it.
export type EngineId = RequestOf<"launch_workspace_terminals">["request"]["seats"][number]["engine"];

// The programs a seat can run, by the core's engine ids.
export const engines: readonly { id: EngineId; label: string }[] = [
  { id: "terminal", label: "Terminal" },
  { id: "claude-code", label: "Claude Code" },
  { id: "codex", label: "Codex" },
  { id: "gemini", label: "Gemini" },
  { id: "open-code", label: "OpenCode" },
  { id: "github-copilot", label: "GitHub Copilot" },
  { id: "cursor", label: "Cursor" },
  { id: "droid", label: "Droid" },
  { id: "grok", label: "Grok" },
  { id: "kimi", label: "Kimi" },
  { id: "aider", label: "Aider" },
  { id: "amp", label: "Amp" },
  { id: "antigravity", label: "Antigravity" },
  { id: "deep-seek", label: "DeepSeek" },
  { id: "muse", label: "Muse" },
];

// The program's name for an engine id; an id this list lacks as it stands.
export const programLabel = (engine: string) => engines.find((known) => known.id === engine)?.label ?? engine;

export interface Seat {
  engine: EngineId;
  label: string;
  startup: string;
}

export type LaunchedSlot = ReplyOf<"launch_workspace_terminals">["slots"][number];

export function launch(
  client: CommandClient,
  workspaceId: string,
  seats: Seat[],
  task: string,
  size: { columns: number; rows: number },
): Promise<Outcome<LaunchedSlot[]>> {
  const request = {
    workspaceId,
    requestId: newId(),
    seats: seats.map((seat) => ({
      engine: seat.engine,
      startup: seat.startup.trim() === "" ? null : seat.startup,
      label: seat.label.trim() === "" ? null : seat.label.trim(),
    })),
    task,
    columns: Math.max(2, size.columns),
    rows: Math.max(1, size.rows),
    confirmedByBuilder: true,
  };
  return client
    .call("launch_workspace_terminals", { request })
    .then((outcome) => (outcome.ok ? { ok: true, value: [...outcome.value.slots].sort((a, b) => a.index - b.index) } : outcome));
}

// The pane of a launched seat: its session, with the launch record the core
// needs to reopen it.
export function slotLeaf(launched: LaunchedSlot): PaneLeaf {
  const runtime: WorkspaceTerminalRuntime = {
    kind: "workspaceLaunch",
    paneId: launched.paneId,
    engine: launched.engine,
    displayName: launched.displayName,
    roleLabel: launched.roleLabel ?? null,
    workTitle: launched.workTitle ?? null,
  };
  return { type: "leaf", id: newId(), occupant: { kind: "terminal", sessionId: launched.sessionId, runtime } };
}
