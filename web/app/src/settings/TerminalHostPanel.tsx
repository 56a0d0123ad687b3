// Settings: the terminal host. Its status, the two switches (keep terminals
// running after quitting, save scrollback), the sessions it holds with an
// action to end each, a restart of the host and clearing the saved
// scrollback. Every destructive action asks once more in place.

import { type ReactNode, useCallback, useEffect, useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type HostSession, type HostStatusView, TerminalHostCommands, statusSentence } from "./terminal_host";

type Loaded<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed"; message: string };

export function TerminalHostPanel({ client }: { client: CommandClient }) {
  const { host, view, sessions, confirming, setConfirming, busy, result, refresh, run } = useHostActions(client);
  const confirmable = confirmer(confirming, busy, setConfirming);

  return (
    <fieldset className="vz-setting vz-terminal-host" aria-busy={view.state === "loading" || busy}>
      <legend>Terminal host</legend>
      {view.state === "loading" ? <p className="vz-hint">Asking the terminal host…</p> : null}
      {view.state === "failed" ? <p className="vz-error">{view.message}</p> : null}
      {view.state === "ready" ? <HostSwitches view={view.value} busy={busy} host={host} run={run} /> : null}

      <h3 className="vz-subtitle">Sessions</h3>
      {sessions.state === "loading" ? <p className="vz-hint">Loading sessions…</p> : null}
      {sessions.state === "failed" ? <p className="vz-error">{sessions.message}</p> : null}
      {sessions.state === "ready" && sessions.value.length === 0 ? (
        <p className="vz-empty">The terminal host holds no sessions.</p>
      ) : null}
      {sessions.state === "ready" && sessions.value.length > 0 ? (
        <SessionList sessions={sessions.value} confirmable={confirmable} onKill={(id) => void run(host.kill(id), () => "The terminal was ended.")} />
      ) : null}

      <div className="vz-row">
        <button type="button" className="vz-button" disabled={busy} onClick={() => void refresh()}>
          Refresh
        </button>
        {confirmable("restart", "Restart terminal host", "End every terminal and restart", () =>
          void run(host.restart(), () => "The terminal host was restarted."),
        )}
        {confirmable("clear", "Clear saved scrollback", "Delete the saved scrollback", () =>
          void run(host.clearScrollback(), (cleared) => `Saved scrollback of ${cleared} sessions was deleted.`),
        )}
      </div>
      {result !== null ? (
        <p className="vz-hint" role="status">
          {result}
        </p>
      ) : null}
    </fieldset>
  );
}

// The host's status and sessions, read again after every action; an action
// runs one at a time and says how it went.
function useHostActions(client: CommandClient) {
  const host = useMemo(() => new TerminalHostCommands(client), [client]);
  const [view, setView] = useState<Loaded<HostStatusView>>({ state: "loading" });
  const [sessions, setSessions] = useState<Loaded<HostSession[]>>({ state: "loading" });
  const [confirming, setConfirming] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    const [status, list] = await Promise.all([host.status(), host.sessions()]);
    setView(loaded(status));
    setSessions(loaded(list));
  }, [host]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // Runs an action; a status view in its answer replaces the shown one.
  const run = async <T,>(action: Promise<Outcome<T>>, done: (value: T) => string | null) => {
    setConfirming(null);
    setBusy(true);
    const outcome = await action;
    setBusy(false);
    if (!outcome.ok) {
      setResult(outcome.failure.message);
      return;
    }
    setResult(done(outcome.value));
    await refresh();
  };

  return { host, view, sessions, confirming, setConfirming, busy, result, refresh, run };
}

// A destructive action's button, which asks once more in place.
function confirmer(confirming: string | null, busy: boolean, setConfirming: (id: string | null) => void) {
  return (id: string, label: string, confirmLabel: string, act: () => void) =>
    confirming === id ? (
      <span className="vz-row">
        <button type="button" className="vz-button vz-danger" disabled={busy} onClick={act}>
          {confirmLabel}
        </button>
        <button type="button" className="vz-button" onClick={() => setConfirming(null)}>
          Cancel
        </button>
      </span>
    ) : (
      <button type="button" className="vz-button" disabled={busy} onClick={() => setConfirming(id)}>
        {label}
      </button>
    );
}

type Run = <T>(action: Promise<Outcome<T>>, done: (value: T) => string | null) => Promise<void>;

interface SwitchesProps {
  view: HostStatusView;
  busy: boolean;
  host: TerminalHostCommands;
  run: Run;
}

// The host's status and its two switches.
function HostSwitches({ view, busy, host, run }: SwitchesProps) {
  return (
    <>
      <p data-host-mode={view.status.mode}>{statusSentence(view)}</p>
      <label className="vz-check">
        <input
          type="checkbox"
          checked={view.gate.keepAgentsRunning ?? view.gate.platformDefault}
          disabled={busy}
          onChange={(event) => void run(host.setKeepRunning(event.target.checked), () => null)}
        />
        Keep terminals running after Velmora quits
      </label>
      <p className="vz-hint">
        Off unless you turn it on. When on, terminals opened from then on, and the agents in them, run in a
        separate terminal host: they keep running after Velmora quits, and the next start shows them again with
        their scrollback. Terminals opened while it was off, and every terminal when it is off, end when Velmora
        quits.
      </p>
      <label className="vz-check">
        <input
          type="checkbox"
          checked={view.saveScrollback}
          disabled={busy}
          onChange={(event) => void run(host.setSaveScrollback(event.target.checked), () => null)}
        />
        Save terminal scrollback on this computer
      </label>
    </>
  );
}

interface SessionsProps {
  sessions: readonly HostSession[];
  confirmable(id: string, label: string, confirmLabel: string, act: () => void): ReactNode;
  onKill(sessionId: string): void;
}

function SessionList({ sessions, confirmable, onKill }: SessionsProps) {
  return (
    <ul className="vz-list" aria-label="Terminal host sessions">
      {sessions.map((session) => (
        <li key={session.sessionId} className="vz-list-row" data-session-id={session.sessionId}>
          <span className="vz-list-name">{sessionName(session)}</span>
          <span className="vz-list-detail">{sessionState(session)}</span>
          {confirmable(`kill:${session.sessionId}`, "End", "End this terminal", () => onKill(session.sessionId))}
        </li>
      ))}
    </ul>
  );
}

function loaded<T>(outcome: Outcome<T>): Loaded<T> {
  return outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", message: outcome.failure.message };
}

function sessionName(session: HostSession): string {
  const title = session.title ?? (session.kind === "agent" ? (session.engine ?? "Agent") : "Terminal");
  return session.workspaceName ? `${title} · ${session.workspaceName}` : title;
}

function sessionState(session: HostSession): string {
  if (!session.alive) return session.exitCode !== undefined ? `Ended (code ${session.exitCode})` : "Ended";
  return session.attached ? "Running, shown" : "Running";
}
