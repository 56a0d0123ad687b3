// The terminal host commands of the settings panel.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";

const kSchema = { schemaVersion: 1 } as const;
const kConfirmed = { schemaVersion: 1, confirmedByBuilder: true } as const;

// The status view, also the reply of the restart and of both switches.
export type HostStatusView = ReplyOf<"terminal_host_status">;

export type HostSession = ReplyOf<"terminal_host_sessions_list">["sessions"][number];

export class TerminalHostCommands {
  constructor(private readonly client: CommandClient) {}

  status(): Promise<Outcome<HostStatusView>> {
    return this.client.call("terminal_host_status", { request: { ...kSchema } });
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
    return this.client.call("terminal_host_restart", { request: { ...kConfirmed } });
  }

  clearScrollback(): Promise<Outcome<number>> {
    return this.client
      .call("terminal_host_clear_scrollback", { request: { ...kConfirmed } })
      .then((outcome) => (outcome.ok ? { ok: true, value: outcome.value.cleared } : outcome));
  }

  setKeepRunning(enabled: boolean): Promise<Outcome<HostStatusView>> {
    return this.client.call("terminal_host_set_keep_agents_running", { request: { ...kSchema, enabled } });
  }

  setSaveScrollback(enabled: boolean): Promise<Outcome<HostStatusView>> {
    return this.client.call("terminal_host_set_persistence", { request: { ...kSchema, enabled } });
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
