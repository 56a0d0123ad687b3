// Settings → Discord presence: Off, General or Detailed, with what the
// presence service says of the connection. Keep-alive sits beside it: on
// this desktop it is shown as unavailable.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { type PresenceLevel, type PresenceView, presenceOf, usePresenceView } from "../notifications/presence";
import { useOnSessionChange } from "../shell/session";

const kStatus: Record<PresenceView["status"], string> = {
  off: "Discord presence is off.",
  configurationRequired: "This build of Velmora has no Discord application, so presence cannot be shown.",
  waitingForDiscord: "Waiting for Discord: start the Discord app on this computer.",
  connected: "Connected to Discord.",
  rejected: "Discord refused the presence.",
  recoveryRequired: "The stored presence setting cannot be read; it is read-only until it is repaired.",
};

const kLevels: [PresenceLevel, string][] = [
  ["off", "Off"],
  ["general", "General"],
  ["detailed", "Detailed"],
];

export function presenceSentence(view: PresenceView): string {
  return kStatus[view.status];
}

export function PresencePanel({ client }: { client: CommandClient }) {
  const follower = presenceOf(client);
  const outcome = usePresenceView(follower);
  const [failure, setFailure] = useState<string | null>(null);
  // A level refused for the session before is old news after a sign-in or a sign-out.
  useOnSessionChange(client, () => setFailure(null));
  const view = outcome?.ok ? outcome.value : null;
  const choose = async (level: PresenceLevel) => {
    const set = await follower.setLevel(level);
    setFailure(set.ok ? null : set.failure.message);
  };
  return (
    <fieldset className="vz-setting vz-presence" aria-busy={outcome === null} disabled={view?.readOnly === true}>
      <legend>Discord presence</legend>
      <div className="vz-row" role="radiogroup" aria-label="Discord presence">
        {kLevels.map(([level, label]) => (
          <label key={level} className="vz-check">
            <input type="radio" name="presence" value={level} checked={view?.level === level}
              disabled={view === null || (!view.configured && level !== "off")} onChange={() => void choose(level)} />
            {label}
          </label>
        ))}
      </div>
      {view !== null ? <p data-presence-status={view.status}>{presenceSentence(view)}</p> : null}
      {outcome !== null && !outcome.ok && outcome.failure.kind === "unavailable" ? (
        <p className="vz-hint">{outcome.failure.message}</p>
      ) : null}
      {failure !== null || (outcome !== null && !outcome.ok && outcome.failure.kind === "error") ? (
        <p className="vz-error" role="alert">{failure ?? (outcome !== null && !outcome.ok ? outcome.failure.message : null)}</p>
      ) : null}
    </fieldset>
  );
}

export const kKeepAliveUnavailable = "Keeping Velmora running after its window closes is available on macOS.";

export function KeepAliveSection({ client }: { client: CommandClient }) {
  const [view, setView] = useState<{ supported: boolean; enabled: boolean } | null>(null);
  useEffect(() => {
    let current = true;
    void client.call("keep_alive_status").then((outcome) => {
      if (current && outcome.ok) setView(outcome.value);
    });
    return () => {
      current = false;
    };
  }, [client]);
  const supported = view?.supported === true;
  return (
    <fieldset className="vz-setting vz-keep-alive" disabled={!supported}>
      <legend>Keep running</legend>
      <label className="vz-check">
        <input type="checkbox" checked={view?.enabled === true} readOnly disabled={!supported} />
        Keep Velmora and its agents running after the window closes
      </label>
      {view !== null && !supported ? <p className="vz-hint">{kKeepAliveUnavailable}</p> : null}
    </fieldset>
  );
}
