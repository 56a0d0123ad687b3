// Settings → Notifications: desktop banners (with "Enable", which asks the
// desktop for permission, and the permission's state, or the core's
// sentence when the desktop has no notification service at all), the sound
// with a sample, and whether agents' requests for input are announced.
// Preferences stored by a newer build are shown read-only.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { inboxOf, useInbox } from "../notifications/inbox";
import type { NotificationPreferences, NotificationSnapshot } from "../notifications/snapshot";

const kAuthorization: Record<NotificationSnapshot["authorization"], string> = {
  notDetermined: "Desktop notifications are not enabled yet.",
  denied: "The desktop does not allow Velmora's notifications.",
  authorized: "The desktop shows Velmora's notifications.",
  provisional: "The desktop shows Velmora's notifications quietly.",
};

export const kNewerPreferencesNotice = "Notification settings were created by a newer build and are read-only.";

// The code of "Enable" when no desktop notification service is running.
const kNoDesktopService = "notifications_unavailable";

export function NotificationSettingsPanel({ client }: { client: CommandClient }) {
  const inbox = inboxOf(client);
  const { snapshot } = useInbox(inbox);
  const [message, setMessage] = useState<string | null>(null);
  const [readOnly, setReadOnly] = useState(false);
  const [noService, setNoService] = useState<string | null>(null);
  useEffect(() => {
    void inbox.commands.refreshAuthorization().then((outcome) => inbox.take(outcome));
  }, [inbox]);

  const { set, enable, sample } = settingActions(inbox, { setMessage, setReadOnly, setNoService });
  if (snapshot === null) {
    return (
      <fieldset className="vz-setting vz-notification-settings" aria-busy="true">
        <legend>Notifications</legend>
        <p className="vz-hint">Loading…</p>
      </fieldset>
    );
  }
  const { preferences, authorization } = snapshot;
  const granted = authorization === "authorized" || authorization === "provisional";
  return (
    <fieldset className="vz-setting vz-notification-settings" disabled={readOnly} aria-busy="false">
      <legend>Notifications</legend>
      {readOnly ? <p className="vz-hint">{kNewerPreferencesNotice}</p> : null}
      <label className="vz-check">
        <input type="checkbox" checked={preferences.osNotificationsEnabled}
          onChange={(e) => void set({ osNotificationsEnabled: e.target.checked })} />
        Desktop banners
      </label>
      <p className="vz-hint" data-authorization={authorization}>
        {granted || noService === null ? kAuthorization[authorization] : noService}{" "}
        {!granted ? (
          <button type="button" className="vz-button" onClick={() => void enable()}>
            {noService === null ? "Enable" : "Try again"}
          </button>
        ) : null}
      </p>
      <label className="vz-check">
        <input type="checkbox" checked={preferences.finishSoundEnabled}
          onChange={(e) => void set({ finishSoundEnabled: e.target.checked })} />
        Sound when an agent finishes
      </label>
      <button type="button" className="vz-button" onClick={() => void sample()}>Play sample</button>
      <label className="vz-check">
        <input type="checkbox" checked={preferences.inputRequestsEnabled}
          onChange={(e) => void set({ inputRequestsEnabled: e.target.checked })} />
        Tell me when an agent needs input
      </label>
      {message !== null ? <p className="vz-error" role="alert">{message}</p> : null}
    </fieldset>
  );
}

interface Shown {
  setMessage(message: string | null): void;
  setReadOnly(readOnly: boolean): void;
  setNoService(sentence: string | null): void;
}

// Each change says how it went; a store written by a newer build turns the
// panel read-only, and a desktop without a notification service is said in
// place of the permission's state, not as a failure.
function settingActions(inbox: ReturnType<typeof inboxOf>, { setMessage, setReadOnly, setNoService }: Shown) {
  const set = async (patch: Partial<NotificationPreferences>) => {
    const outcome = await inbox.commands.setPreferences(patch);
    inbox.take(outcome);
    if (!outcome.ok && outcome.failure.kind === "error" && outcome.failure.code === "unsupported_schema") setReadOnly(true);
    setMessage(outcome.ok ? null : outcome.failure.message);
  };
  const enable = async () => {
    const outcome = await inbox.commands.requestAuthorization();
    inbox.take(outcome);
    const missing = !outcome.ok && outcome.failure.kind === "error" && outcome.failure.code === kNoDesktopService;
    setNoService(missing ? outcome.failure.message : null);
    setMessage(outcome.ok || missing ? null : outcome.failure.message);
  };
  const sample = async () => {
    const outcome = await inbox.commands.playSample();
    setMessage(outcome.ok ? null : outcome.failure.message);
  };
  return { set, enable, sample };
}
