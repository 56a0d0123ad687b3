// The hosted service setting: its API and web origins and an optional
// certificate authority file. Saved or removed here; the program takes it
// up at its next start, which the core's notice says.

import { useEffect, useState } from "react";

import type { Failure } from "../bridge/failure";
import { type AccountCommands, type HostedForm, type HostedSettingsView, formOf, settingsOf } from "./account";

type Loaded = { state: "loading" } | { state: "ready"; view: HostedSettingsView } | { state: "failed"; failure: Failure };

export function HostedServiceForm({ account }: { account: AccountCommands }) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [form, setForm] = useState<HostedForm>(formOf(undefined));
  const [editing, setEditing] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);

  const show = (view: HostedSettingsView) => {
    setLoaded({ state: "ready", view });
    setForm(formOf(view.settings));
  };
  useEffect(() => {
    let current = true;
    void account.hostedSettings().then((outcome) => {
      if (!current) return;
      if (outcome.ok) show(outcome.value);
      else setLoaded({ state: "failed", failure: outcome.failure });
    });
    return () => {
      current = false;
    };
  }, [account]);

  const save = async (remove: boolean) => {
    setFailure(null);
    const outcome = await account.saveHostedSettings(remove ? null : settingsOf(form));
    if (!outcome.ok) return setFailure(outcome.failure);
    show(outcome.value);
    setEditing(false);
  };

  if (loaded.state === "loading") return null;
  if (loaded.state === "failed") return <p className={loaded.failure.kind === "unavailable" ? "vz-hint" : "vz-error"}>{loaded.failure.message}</p>;
  const { view } = loaded;
  return (
    <div className="vz-hosted-service" role="group" aria-label="Hosted service">
      <SettingSummary view={view} />
      {view.notice && <p className="vz-hint" role="status">{view.notice}</p>}
      {!view.readOnly && !editing && (
        <span className="vz-row">
          <button type="button" className="vz-button" onClick={() => setEditing(true)}>
            {view.settings ? "Change hosted service" : "Use a hosted service"}
          </button>
          {view.settings && (
            <button type="button" className="vz-button" onClick={() => void save(true)}>
              Remove hosted service
            </button>
          )}
        </span>
      )}
      {editing && <Fields form={form} onChange={setForm} onSave={() => void save(false)} onCancel={() => setEditing(false)} />}
      {failure && (
        <p className="vz-error" role="alert">
          {failure.message}
        </p>
      )}
    </div>
  );
}

function SettingSummary({ view }: { view: HostedSettingsView }) {
  if (!view.settings) return <p className="vz-hint">No hosted service is set.</p>;
  return <p>Hosted service: {view.settings.apiOrigin}</p>;
}

interface FieldsProps {
  form: HostedForm;
  onChange(form: HostedForm): void;
  onSave(): void;
  onCancel(): void;
}

const kFields: [keyof HostedForm, string][] = [
  ["apiOrigin", "API origin"],
  ["webOrigin", "Web origin"],
  ["caFile", "Certificate authority file (optional)"],
];

function Fields({ form, onChange, onSave, onCancel }: FieldsProps) {
  return (
    <form
      className="vz-hosted-fields"
      onSubmit={(event) => {
        event.preventDefault();
        onSave();
      }}
    >
      {kFields.map(([key, label]) => (
        <label key={key} className="vz-field">
          {label}
          <input className="vz-input" name={key} value={form[key]} onChange={(event) => onChange({ ...form, [key]: event.target.value })} />
        </label>
      ))}
      <span className="vz-row">
        <button type="submit" className="vz-button vz-primary" disabled={form.apiOrigin.trim() === "" || form.webOrigin.trim() === ""}>
          Save hosted service
        </button>
        <button type="button" className="vz-button" onClick={onCancel}>
          Cancel
        </button>
      </span>
    </form>
  );
}
