// One plugin of the Plugins screen: its name, summary, state and the
// buttons its state allows.

import { pluginInfo, unavailableReason } from "./plugin_catalog";
import type { PluginAction, PluginConnection } from "./plugins_api";

interface Props {
  entry: PluginConnection;
  busy: boolean;
  onAct: (action: PluginAction) => void;
}

const kStateLabels: Record<PluginConnection["state"], string> = {
  connected: "Connected",
  connecting: "Connecting…",
  needsReauth: "Needs sign-in",
  disconnectPending: "Disconnect pending",
  disconnected: "Not connected",
  preview: "Preview",
  unavailable: "Unavailable",
};

export function PluginRow({ entry, busy, onAct }: Props) {
  const info = pluginInfo(entry.id);
  return (
    <li className="vz-plugin" data-plugin={entry.id} data-state={entry.state} aria-label={info.name}>
      <div className="vz-plugin-text">
        <h2>{info.name}</h2>
        <p className="vz-plugin-summary">{info.summary}</p>
        <p className="vz-plugin-state">
          {kStateLabels[entry.state]}
          {entry.state === "connected" && entry.account !== undefined && <> · {entry.account}</>}
        </p>
        <Detail entry={entry} local={info.local === true} />
      </div>
      <div className="vz-plugin-actions">
        <Buttons entry={entry} busy={busy} onAct={onAct} />
      </div>
    </li>
  );
}

function Detail({ entry, local }: { entry: PluginConnection; local: boolean }) {
  if (entry.state === "connecting") {
    return local ? null : <p className="vz-plugin-detail">Finish in your browser</p>;
  }
  if (entry.state === "unavailable") {
    return <p className="vz-plugin-detail">{entry.message ?? unavailableReason(entry.id)}</p>;
  }
  if (entry.state === "preview" || entry.message === undefined) return null;
  return (
    <p className="vz-plugin-detail" role="status">
      {entry.message}
    </p>
  );
}

function Buttons({ entry, busy, onAct }: Props) {
  const button = (label: string, action: PluginAction) => (
    <button type="button" disabled={busy} onClick={() => onAct(action)}>
      {label}
    </button>
  );
  switch (entry.state) {
    case "connected":
      return button("Disconnect", "disconnect");
    case "connecting":
      return button("Cancel", "cancel");
    case "needsReauth":
      return (
        <>
          {button("Sign in again", "connect")}
          {button("Disconnect", "disconnect")}
        </>
      );
    case "disconnectPending":
      return button("Retry", "disconnect");
    case "disconnected":
      return button("Connect", "connect");
    case "preview":
    case "unavailable":
      return null;
  }
}
