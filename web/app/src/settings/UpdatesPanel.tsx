// Settings → Updates: check for a newer release, download it with its
// progress, restart into it, or open the page of the latest installer. A
// build with no update target offers neither, and says so.

import type { CommandClient } from "../bridge/command_client";
import { updateBusy, updateSentence, updaterOf, useUpdater } from "./updates";

export function UpdatesPanel({ client }: { client: CommandClient }) {
  const updater = updaterOf(client);
  const state = useUpdater(updater);
  const { stage } = state;
  const sentence = updateSentence(state);
  const busy = updateBusy(stage);
  const { unavailable } = state;
  return (
    <fieldset className="vz-setting vz-updates" aria-busy={busy} data-update-stage={stage.kind}>
      <legend>Updates</legend>
      {sentence !== null ? <p role="status">{sentence}</p> : null}
      {unavailable !== null ? <p className="vz-hint" role="status">{unavailable}</p> : null}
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
        <button type="button" className="vz-button" disabled={busy || unavailable !== null} onClick={() => void updater.check()}>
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
        <button type="button" className="vz-button" disabled={unavailable !== null} onClick={() => void updater.openInstallerDownload()}>
          Download installer
        </button>
      </div>
    </fieldset>
  );
}
