// Settings → Updates: check for a newer release, download it with its
// progress, restart into it, or open the page of the latest installer.

import type { CommandClient } from "../bridge/command_client";
import { updateBusy, updateSentence, updaterOf, useUpdater } from "./updates";

export function UpdatesPanel({ client }: { client: CommandClient }) {
  const updater = updaterOf(client);
  const state = useUpdater(updater);
  const { stage } = state;
  const sentence = updateSentence(state);
  const busy = updateBusy(stage);
  return (
    <fieldset className="vz-setting vz-updates" aria-busy={busy} data-update-stage={stage.kind}>
      <legend>Updates</legend>
      {sentence !== null ? <p role="status">{sentence}</p> : null}
      {state.failure !== null ? (
        <p className="vz-error" role="alert">
          {state.failure}
        </p>
      ) : null}
      {stage.kind === "downloading" ? (
        <progress
          aria-label="Download progress"
          max={stage.totalBytes > 0 ? stage.totalBytes : undefined}
          value={stage.totalBytes > 0 ? stage.downloadedBytes : undefined}
        />
      ) : null}
      <div className="vz-row">
        <button type="button" className="vz-button" disabled={busy} onClick={() => void updater.check()}>
          Check for updates
        </button>
        {stage.kind === "available" ? (
          <button type="button" className="vz-button vz-primary" onClick={() => void updater.download()}>
            Download
          </button>
        ) : null}
        {stage.kind === "ready" ? (
          <button type="button" className="vz-button vz-primary" onClick={() => void updater.restart()}>
            Restart to update
          </button>
        ) : null}
        <button type="button" className="vz-button" onClick={() => void updater.openInstallerDownload()}>
          Download installer
        </button>
      </div>
    </fieldset>
  );
}
