// The terminal host commands of the settings panel, with their replies'
// checks.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import { type Check, type Checked, boolean, integer, nullable, object, oneOf, string } from "../bridge/check";
import type { Outcome } from "../bridge/failure";

const kSchema = { schemaVersion: 1 } as const;
const kConfirmed = { schemaVersion: 1, confirmedByBuilder: true } as const;

const hostDetails = object({
  pid: integer(0),
  appVersion: string,
  startedAtUnixMs: integer(0),
  sessions: integer(0),
  liveSessions: integer(0),
  persistence: boolean,
  mayDieWithApp: boolean,
  draining: boolean,
});

export type HostStatus =
  | { mode: "notStarted" }
  | { mode: "disabled" }
  | { mode: "inProcess"; reason: string }
  | ({ mode: "host" } & Checked<typeof hostDetails>);

const hostStatus: Check<HostStatus> = (value, path = "$") => {
  const { mode } = object({ mode: oneOf(["notStarted", "host", "inProcess", "disabled"] as const) })(value, path);
  if (mode === "host") return { mode, ...hostDetails(value, path) };
  if (mode === "inProcess") return { mode, ...object({ reason: string })(value, path) };
  return { mode };
};

export const hostStatusView = object({
  schemaVersion: integer(0, 65535),
  status: hostStatus,
  saveScrollback: boolean,
  gate: object({
    enabled: boolean,
    reason: string,
    keepAgentsRunning: nullable(boolean),
    platformDefault: boolean,
  }),
});

export type HostStatusView = Checked<typeof hostStatusView>;

export type HostSession = ReplyOf<"terminal_host_sessions_list">["sessions"][number];

export class TerminalHostCommands {
  constructor(private readonly client: CommandClient) {}

  status(): Promise<Outcome<HostStatusView>> {
    return this.client.callWith("terminal_host_status", hostStatusView, { request: { ...kSchema } });
  }

  sessions(): Promise<Outcome<HostSession[]>> {
    return this.client
      .call("terminal_host_sessions_list", { request: { ...kSchema } })
      .then((outcome) => (outcome.ok ? { ok: true, value: outcome.value.sessions } : outcome));
  }

  kill(sessionId: string): Promise<Outcome<null>> {
    return this.client.call("terminal_host_session_kill", { request: { ...kConfirmed, sessionId } });
  }

  restart(): Promise<Outcome<HostStatusView>> {
    return this.client.callWith("terminal_host_restart", hostStatusView, { request: { ...kConfirmed } });
  }

  clearScrollback(): Promise<Outcome<number>> {
    return this.client
      .call("terminal_host_clear_scrollback", { request: { ...kConfirmed } })
      .then((outcome) => (outcome.ok ? { ok: true, value: outcome.value.cleared } : outcome));
  }

  setKeepRunning(enabled: boolean): Promise<Outcome<HostStatusView>> {
    return this.client.callWith("terminal_host_set_keep_agents_running", hostStatusView, { request: { ...kSchema, enabled } });
  }

  setSaveScrollback(enabled: boolean): Promise<Outcome<HostStatusView>> {
    return this.client.callWith("terminal_host_set_persistence", hostStatusView, { request: { ...kSchema, enabled } });
  }
}

// What the status says, as one sentence.
export function statusSentence(view: HostStatusView): string {
  const status = view.status;
  switch (status.mode) {
    case "host":
      return status.draining
        ? `A terminal host (process ${status.pid}) is running and will stop once its ${status.liveSessions} running terminals end.`
        : `The terminal host (process ${status.pid}) keeps ${status.liveSessions} running terminals of ${status.sessions}.`;
    case "disabled":
      return "Terminals run inside Velmora and end when it quits.";
    case "notStarted":
      return "The terminal host starts with the next terminal.";
    case "inProcess":
      return `The terminal host is unavailable (${reasonWords[status.reason] ?? status.reason}), so terminals run inside Velmora and end when it quits.`;
  }
}

const reasonWords: Record<string, string> = {
  missing: "its program is missing",
  spawnFailed: "it could not be started",
  connectFailed: "it did not answer",
  storage: "its folder could not be used",
  disabled: "it is turned off",
};
