// The MCP connections of the board: make one, show its client
// configuration with a copy button, revoke it, and put the previous copy
// of the board back (which revokes every connection).

import type { ReplyOf } from "@vz/commands";
import { type FormEvent, useState } from "react";

import { copyText } from "../shared/clipboard";
import type { BoardState } from "./board_state";
import type { Board } from "./board_view";

export const kRestoreQuestion = "Restore the previous copy? Every connection is revoked.";

type Configuration = ReplyOf<"ticket_connect">;

interface Props {
  state: BoardState;
  board: Board;
  onClose(): void;
}

export function ConnectionsPanel({ state, board, onClose }: Props) {
  const { api, settle, refusal } = state;
  const [shown, setShown] = useState<{ id: string | null; configuration: Configuration } | null>(null);
  const [confirming, setConfirming] = useState(false);
  const live = board.connections.filter((connection) => connection.revokedAt === undefined);
  const show = async (id: string) => {
    const read = await api.configuration(id);
    if ((await settle("connections", read)) && read.ok) setShown({ id, configuration: read.value });
  };
  const revoke = async (id: string) => {
    if (await settle("connections", await api.revoke(id))) setShown((now) => (now?.id === id ? null : now));
  };
  const restore = async () => {
    setConfirming(false);
    if (await settle("connections", await api.recover())) setShown(null);
  };
  return (
    <aside className="vz-board-side" aria-label="Connections">
      <h2>Connections</h2>
      <NewConnection state={state} onMade={(configuration) => setShown({ id: null, configuration })} />
      {refusal?.at === "connections" && <p role="alert">{refusal.message}</p>}
      {shown !== null && <ConfigurationView configuration={shown.configuration} />}
      <ul className="vz-board-list">
        {live.map((connection) => (
          <li key={connection.id}>
            <span>{connection.name}</span> {connection.readOnly && <span className="vz-board-tag">Read only</span>}
            <button type="button" onClick={() => void show(connection.id)}>Show configuration</button>
            <button type="button" onClick={() => void revoke(connection.id)}>Revoke</button>
          </li>
        ))}
      </ul>
      {confirming ? (
        <div role="alertdialog" aria-label="Restore the previous copy">
          <p>{kRestoreQuestion}</p>
          <button type="button" onClick={() => void restore()}>Restore</button>
          <button type="button" onClick={() => setConfirming(false)}>Cancel</button>
        </div>
      ) : (
        <button type="button" onClick={() => setConfirming(true)}>Restore the previous copy</button>
      )}
      <button type="button" onClick={onClose}>Close</button>
    </aside>
  );
}

function NewConnection({ state, onMade }: { state: BoardState; onMade(configuration: Configuration): void }) {
  const [name, setName] = useState("");
  const [readOnly, setReadOnly] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const made = await state.api.connect(name, readOnly);
    if ((await state.settle("connections", made)) && made.ok) {
      onMade(made.value);
      setName("");
    }
  };
  return (
    <form aria-label="New connection" onSubmit={submit}>
      <label>
        Name
        <input value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      <label className="vz-board-check">
        <input type="checkbox" checked={readOnly} onChange={(event) => setReadOnly(event.target.checked)} />
        Read only
      </label>
      <button type="submit" disabled={name.trim() === ""}>Create connection</button>
    </form>
  );
}

function ConfigurationView({ configuration }: { configuration: Configuration }) {
  const text = JSON.stringify(configuration, null, 2);
  const [copied, setCopied] = useState(false);
  return (
    <div className="vz-board-configuration">
      <pre aria-label="Client configuration">{text}</pre>
      <button type="button" onClick={async () => setCopied(await copyText(text))}>
        {copied ? "Copied" : "Copy"}
      </button>
    </div>
  );
}
