// Settings, Remote: the phone link of this computer. Remote on or off with
// the computer's name, pairing a phone, the paired phones with their
// permissions, phone approvals armed until a time, the last decision made
// on a phone, the last request a phone's permissions refused with the one it
// needed, and the link's error line with Reset Remote where that is the way
// back. Without a signed-in account the core's sentence shows with the
// way to Settings, Account instead of the controls.

import { useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { AccountSettingsLink } from "../shell/sign_in_action";
import { PairingSection } from "./remote/PairingSection";
import {
  type PhoneStatus,
  type RemoteAction,
  type RemoteStatus,
  RemoteCommands,
  decisionWords,
  localTime,
  offersReset,
  phonePermissions,
  refusedRequestLine,
} from "./remote/remote_view";
import { type Remote, useRemote } from "./remote/use_remote";

export function RemotePanel({ client }: { client: CommandClient }) {
  const commands = useMemo(() => new RemoteCommands(client), [client]);
  const link = useRemote(commands);
  const { remote } = link;
  return (
    <fieldset className="vz-setting vz-remote" aria-busy={remote.state === "loading"}>
      <legend>Remote</legend>
      {remote.state === "loading" && <p className="vz-hint">Loading…</p>}
      {remote.state === "refused" && <Refused message={remote.failure.message} needsAccount={remote.needsAccount} link={link} phones={[]} />}
      {remote.state === "ready" && <Controls view={remote.view} link={link} />}
      {link.refusal !== null && link.refusal !== shownSentence(remote) && (
        <p className="vz-error" role="alert">
          {link.refusal}
        </p>
      )}
    </fieldset>
  );
}

// The sentence the page shows already: the view's error line or the refusal of the view.
function shownSentence(remote: Remote["remote"]): string | undefined {
  if (remote.state === "ready") return remote.view.error;
  return remote.state === "refused" ? remote.failure.message : undefined;
}

function Refused({ message, needsAccount, link, phones }: { message: string; needsAccount: boolean; link: Remote; phones: PhoneStatus[] }) {
  return (
    <>
      <p className={needsAccount ? "vz-hint" : "vz-error"} role={needsAccount ? "status" : "alert"}>
        {message} {needsAccount && <AccountSettingsLink />}
      </p>
      {offersReset(message) && <ResetRemote link={link} phones={phones} />}
    </>
  );
}

function Controls({ view, link }: { view: RemoteStatus; link: Remote }) {
  return (
    <>
      <Switch key={view.name} view={view} link={link} />
      {view.error !== undefined && (
        <>
          <p className="vz-error" role="alert">
            {view.error}
          </p>
          {offersReset(view.error) && <ResetRemote link={link} phones={view.phones} />}
        </>
      )}
      {view.enabled && !view.pairing && (
        <button type="button" className="vz-button vz-primary" disabled={link.busy || !view.connected} onClick={() => void link.act({ type: "beginPairing" })}>
          Pair a phone
        </button>
      )}
      {view.pairing && <PairingSection key={view.pairing.id} pairing={view.pairing} busy={link.busy} act={link.act} />}
      <Phones phones={view.phones} link={link} />
      {view.refusedRequest && (
        <p className="vz-remote-refused" role="status">
          {refusedRequestLine(view.refusedRequest)}
        </p>
      )}
      {view.phones.length > 0 && <Approvals armedUntil={view.approvalsArmedUntil} link={link} />}
      {view.remoteDecision && (
        <p className="vz-remote-decision" role="status">
          {view.remoteDecision.phone} {decisionWords(view.remoteDecision)} “{view.remoteDecision.title}” at {localTime(view.remoteDecision.at)}.{" "}
          <button type="button" className="vz-button" disabled={link.busy} onClick={() => void link.act({ type: "dismissRemoteDecision" })}>
            Dismiss
          </button>
        </p>
      )}
    </>
  );
}

// On with the name typed here (the core cleans it and refuses an unusable one), or off.
function Switch({ view, link }: { view: RemoteStatus; link: Remote }) {
  const [name, setName] = useState(view.name);
  const toggle = (on: boolean) => void link.act(on ? { type: "enable", name } : { type: "disable" });
  return (
    <div className="vz-remote-switch">
      <label className="vz-check">
        <input type="checkbox" role="switch" name="remoteEnabled" checked={view.enabled} disabled={link.busy} onChange={(event) => toggle(event.target.checked)} />
        Remote
      </label>
      <label className="vz-field">
        Computer name
        <input name="computerName" value={view.enabled ? view.name : name} disabled={view.enabled || link.busy} onChange={(event) => setName(event.target.value)} />
      </label>
      {view.enabled && <p className="vz-hint">{view.connected ? "Connected." : "Connecting…"}</p>}
    </div>
  );
}

function Phones({ phones, link }: { phones: PhoneStatus[]; link: Remote }) {
  const [removing, setRemoving] = useState<string | null>(null);
  if (phones.length === 0) return null;
  const remove = (linkId: string) => {
    setRemoving(null);
    void link.act({ type: "revoke", linkId });
  };
  return (
    <ul className="vz-remote-phones" aria-label="Paired phones">
      {phones.map((phone) => (
        <li key={phone.linkId}>
          <span className="vz-remote-phone-name">{phone.name}</span> <span className="vz-hint">{phonePermissions(phone)}</span>{" "}
          {removing === phone.linkId ? (
            <span role="alertdialog" aria-label={`Remove ${phone.name}?`}>
              {`Remove ${phone.name}? It can no longer reach this computer until it is paired again.`}{" "}
              <button type="button" className="vz-button vz-danger" disabled={link.busy} onClick={() => remove(phone.linkId)}>
                Remove
              </button>
              <button type="button" className="vz-button" onClick={() => setRemoving(null)}>
                Keep
              </button>
            </span>
          ) : (
            <button type="button" className="vz-button" disabled={link.busy} onClick={() => setRemoving(phone.linkId)}>
              Remove
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function Approvals({ armedUntil, link }: { armedUntil: number | undefined; link: Remote }) {
  const request: RemoteAction = armedUntil === undefined ? { type: "armApprovals" } : { type: "disarmApprovals" };
  return (
    <p className="vz-remote-approvals">
      {armedUntil === undefined ? "Phone approvals are off." : `Phone approvals are armed until ${localTime(armedUntil)}.`}{" "}
      <button type="button" className="vz-button" disabled={link.busy} onClick={() => void link.act(request)}>
        {armedUntil === undefined ? "Arm for 24 hours" : "Disarm"}
      </button>
    </p>
  );
}

// Reset Remote, after a confirmation that says what goes with it.
function ResetRemote({ link, phones }: { link: Remote; phones: PhoneStatus[] }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" className="vz-button vz-danger" disabled={link.busy} onClick={() => setAsking(true)}>
        Reset Remote
      </button>
    );
  }
  const lost = phones.length === 0 ? "" : ` The paired phones go with it: ${phones.map((phone) => phone.name).join(", ")}.`;
  return (
    <div className="vz-account-confirm" role="alertdialog" aria-label="Reset Remote?">
      <p>{`Reset Remote? This computer gets a new Remote identity and Remote turns off.${lost} Every phone must pair again.`}</p>
      <span className="vz-row">
        <button
          type="button"
          className="vz-button vz-danger"
          disabled={link.busy}
          onClick={() => {
            setAsking(false);
            void link.act({ type: "reset" });
          }}
        >
          Reset Remote
        </button>
        <button type="button" className="vz-button" onClick={() => setAsking(false)}>
          Keep Remote
        </button>
      </span>
    </div>
  );
}
