// The form that adds a workspace living on another machine: the machine,
// user name, port and remote folder the user types, and whether the core
// should first ask for a private key file. The core checks the description,
// proves the machine and folder over SSH and answers the registered row;
// its sentence is shown as it stands when it refuses. Only one connection
// runs at a time, and the form stays open (with what was typed) until one
// succeeds.

import { type ChangeEvent, type MutableRefObject, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type SetField, useDraft } from "../shared/use_draft";
import type { WorkspaceSummary } from "./workspace_list";

export interface SshWorkspaceRequest {
  host: string;
  username: string;
  folder: string;
  port: number;
  chooseKey: boolean;
}

// The registered workspace, or null when the user cancelled the key dialog.
export function connectSshWorkspace(client: CommandClient, request: SshWorkspaceRequest): Promise<Outcome<WorkspaceSummary | null>> {
  return client.call("connect_ssh_workspace", { request });
}

interface Props {
  client: CommandClient;
  onAdded(workspace: WorkspaceSummary): void;
  onClose(): void;
}

// What the user typed, the port as its text.
interface SshDraft {
  host: string;
  username: string;
  port: string;
  folder: string;
  chooseKey: boolean;
}

const kEmptyDraft: SshDraft = { host: "", username: "", port: "22", folder: "", chooseKey: false };

export function SshWorkspaceForm({ client, onAdded, onClose }: Props) {
  const [draft, setField] = useDraft(kEmptyDraft);
  const { host, username, port, folder, chooseKey } = draft;
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A second Enter before the first answer re-renders must not send again.
  const inFlight = useRef(false);
  // The rail's list may change while the machine is probed: the answer goes
  // to the newest callback, which adds to the newest list.
  const added = useRef(onAdded);
  added.current = onAdded;

  // The user name may be empty (ssh then logs in as the local user).
  const complete = host.trim() !== "" && port.trim() !== "" && folder.trim() !== "";

  const submit = () => {
    if (inFlight.current || !complete) return;
    void connect(client, { host, username, folder, port: Number(port), chooseKey }, { inFlight, added, setBusy, setFailure });
  };

  // The connection cannot be called back once it runs: the form waits for it.
  const close = () => {
    if (!inFlight.current) onClose();
  };

  return (
    <form
      className="vz-ssh-form"
      aria-label="Add SSH workspace"
      aria-busy={busy}
      onSubmit={(event) => {
        event.preventDefault();
        submit();
      }}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        event.stopPropagation();
        close();
      }}
    >
      <SshFields draft={draft} setField={setField} />
      <KeyChoice chooseKey={chooseKey} onChoose={(next) => setField("chooseKey", next)} />
      {busy ? <p className="vz-ssh-form-progress">Connecting…</p> : null}
      {failure !== null ? <SshFailure failure={failure} /> : null}
      <div className="vz-row">
        <button type="submit" className="vz-button vz-primary" disabled={busy || !complete}>
          Connect
        </button>
        <button type="button" className="vz-button" disabled={busy} onClick={close}>
          Cancel
        </button>
      </div>
    </form>
  );
}

interface Connecting {
  inFlight: MutableRefObject<boolean>;
  added: MutableRefObject<(workspace: WorkspaceSummary) => void>;
  setBusy(busy: boolean): void;
  setFailure(failure: string | null): void;
}

// One connection at a time; a refusal is shown as the core says it.
async function connect(client: CommandClient, request: SshWorkspaceRequest, { inFlight, added, setBusy, setFailure }: Connecting) {
  inFlight.current = true;
  setBusy(true);
  setFailure(null);
  const outcome = await connectSshWorkspace(client, request);
  inFlight.current = false;
  setBusy(false);
  if (!outcome.ok) {
    setFailure(outcome.failure.message);
  } else if (outcome.value !== null) {
    added.current(outcome.value);
  }
}

function SshFields({ draft, setField }: { draft: SshDraft; setField: SetField<SshDraft> }) {
  const { host, username, port, folder } = draft;
  const typed = (key: Exclude<keyof SshDraft, "chooseKey">) => (e: ChangeEvent<HTMLInputElement>) => setField(key, e.target.value);
  return (
    <>
      <label>
        Machine
        <input className="vz-input" name="host" value={host} autoFocus spellCheck={false} onChange={typed("host")} />
      </label>
      <label>
        User name
        <input className="vz-input" name="username" value={username} spellCheck={false} onChange={typed("username")} />
      </label>
      <label>
        Port
        <input className="vz-input" name="port" type="number" min={1} max={65535} value={port} onChange={typed("port")} />
      </label>
      <label>
        Remote folder
        <input
          className="vz-input"
          name="folder"
          placeholder="/srv/project or ~/project"
          value={folder}
          spellCheck={false}
          onChange={typed("folder")}
        />
      </label>
    </>
  );
}

function KeyChoice({ chooseKey, onChoose }: { chooseKey: boolean; onChoose(chooseKey: boolean): void }) {
  return (
    <details className="vz-ssh-form-advanced" open={chooseKey || undefined}>
      <summary>Advanced</summary>
      <label className="vz-check">
        <input type="checkbox" name="chooseKey" checked={chooseKey} onChange={(e) => onChoose(e.target.checked)} />
        Choose a private key file
      </label>
    </details>
  );
}

function SshFailure({ failure }: { failure: string }) {
  return (
    <p className="vz-rail-status" role="alert">
      {failure}
    </p>
  );
}
