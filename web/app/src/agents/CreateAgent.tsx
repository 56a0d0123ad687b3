// A new Agent: its name, purpose, agent program, avatar and the starter
// skills it begins with. A refusal shows by the form, the values kept.

import { useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { useEscapeCloses } from "../shared/dialog_keys";
import { type SetField, useDraft } from "../shared/use_draft";
import { FailureLine } from "../chat/FailureLine";
import {
  type AgentAvatar,
  type AgentEngine,
  type AgentStarter,
  kAvatarEyes,
  kAvatarForms,
  kAvatarSwatches,
} from "./agent_types";
import type { AgentsApi } from "./agents_api";
import { MissingProgram, ProgramOptions } from "./MissingProgram";

interface Props {
  api: AgentsApi;
  onCreated(agentId: string, starterFailure: Failure | null): void;
  onCancel(): void;
}

interface AgentDraft {
  name: string;
  purpose: string;
  engine: AgentEngine;
  avatar: AgentAvatar | null;
  chosen: ReadonlySet<string>;
}

const kEmptyDraft: AgentDraft = { name: "", purpose: "", engine: "claude-code", avatar: null, chosen: new Set() };

export function CreateAgent({ api, onCreated, onCancel }: Props) {
  const [draft, setField] = useDraft(kEmptyDraft);
  const { name, purpose, engine, avatar, chosen } = draft;
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const form = useRef<HTMLFormElement | null>(null);
  useEscapeCloses(form, onCancel);

  const { starters, startersFailure } = useStarters(api);

  const create = async () => {
    setBusy(true);
    const created = await api.create({ name, purpose, engine, avatar });
    if (!created.ok) {
      setBusy(false);
      setFailure(created.failure);
      return;
    }
    let starterFailure: Failure | null = null;
    for (const starter of starters ?? []) {
      if (!chosen.has(starter.id)) continue;
      const installed = await api.installStarter(created.value.id, starter.id);
      if (!installed.ok) starterFailure ??= installed.failure;
    }
    setBusy(false);
    onCreated(created.value.id, starterFailure);
  };

  return (
    <form
      ref={form}
      className="vz-agents-create"
      aria-label="New Agent"
      onSubmit={(event) => {
        event.preventDefault();
        void create();
      }}
    >
      <h2 className="vz-section-title">New Agent</h2>
      <AgentFields draft={draft} setField={setField} />
      <MissingProgram engine={engine} />
      <AvatarPicker avatar={avatar} onChange={(next) => setField("avatar", next)} />
      <StarterSkills starters={starters} failure={startersFailure} chosen={chosen} onChosen={(next) => setField("chosen", next)} />
      <div className="vz-agents-actions">
        <button type="submit" disabled={busy}>
          Create Agent
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
      {failure ? <FailureLine failure={failure} /> : null}
    </form>
  );
}

function AgentFields({ draft, setField }: { draft: AgentDraft; setField: SetField<AgentDraft> }) {
  const { name, purpose, engine } = draft;
  return (
    <>
      <label>
        Name
        <input aria-label="Agent name" value={name} onChange={(event) => setField("name", event.target.value)} />
      </label>
      <label>
        Purpose
        <textarea aria-label="Agent purpose" rows={3} value={purpose} onChange={(event) => setField("purpose", event.target.value)} />
      </label>
      <label>
        Agent program
        <select aria-label="Agent program" value={engine} onChange={(event) => setField("engine", event.target.value as AgentEngine)}>
          <ProgramOptions />
        </select>
      </label>
    </>
  );
}

// The starter skills offered, read once for the form.
function useStarters(api: AgentsApi) {
  const [starters, setStarters] = useState<AgentStarter[] | null>(null);
  const [startersFailure, setStartersFailure] = useState<Failure | null>(null);
  useEffect(() => {
    let current = true;
    void api.starters().then((outcome) => {
      if (!current) return;
      if (outcome.ok) setStarters(outcome.value);
      setStartersFailure(outcome.ok ? null : outcome.failure);
    });
    return () => {
      current = false;
    };
  }, [api]);
  return { starters, startersFailure };
}

interface StartersProps {
  starters: AgentStarter[] | null;
  failure: Failure | null;
  chosen: ReadonlySet<string>;
  onChosen(chosen: ReadonlySet<string>): void;
}

function StarterSkills({ starters, failure, chosen, onChosen }: StartersProps) {
  return (
    <fieldset className="vz-agents-starters">
      <legend>Starter skills</legend>
      {failure ? <FailureLine failure={failure} /> : null}
      {starters === null && failure === null ? <p className="vz-loading">Loading the starter skills…</p> : null}
      {starters?.map((starter) => (
        <label key={starter.id} className="vz-agents-starter">
          <input
            type="checkbox"
            aria-label={starter.title}
            checked={chosen.has(starter.id)}
            onChange={(event) => {
              const next = new Set(chosen);
              if (event.target.checked) next.add(starter.id);
              else next.delete(starter.id);
              onChosen(next);
            }}
          />{" "}
          <span className="vz-agents-starter-title">{starter.title}</span>{" "}
          <span className="vz-muted">{starter.summary}</span>
        </label>
      ))}
    </fieldset>
  );
}

export function AvatarPicker({ avatar, onChange }: { avatar: AgentAvatar | null; onChange(avatar: AgentAvatar | null): void }) {
  const current = avatar ?? { form: "squircle", swatch: 0, eyes: "oval" };
  return (
    <fieldset className="vz-agents-avatar-picker">
      <legend>Avatar</legend>
      <select
        aria-label="Avatar form"
        value={avatar ? avatar.form : ""}
        onChange={(event) =>
          onChange(event.target.value === "" ? null : { ...current, form: event.target.value as AgentAvatar["form"] })
        }
      >
        <option value="">No avatar</option>
        {kAvatarForms.map((form) => (
          <option key={form} value={form}>
            {form}
          </option>
        ))}
      </select>
      <select
        aria-label="Avatar colour"
        value={String(current.swatch)}
        disabled={avatar === null}
        onChange={(event) => onChange({ ...current, swatch: Number(event.target.value) })}
      >
        {(kAvatarSwatches as readonly number[]).concat(kAvatarSwatches.includes(current.swatch as 0) ? [] : [current.swatch]).map(
          (swatch) => (
            <option key={swatch} value={swatch}>
              Colour {swatch + 1}
            </option>
          ),
        )}
      </select>
      <select
        aria-label="Avatar eyes"
        value={current.eyes}
        disabled={avatar === null}
        onChange={(event) => onChange({ ...current, eyes: event.target.value as AgentAvatar["eyes"] })}
      >
        {kAvatarEyes.map((eyes) => (
          <option key={eyes} value={eyes}>
            {eyes} eyes
          </option>
        ))}
      </select>
    </fieldset>
  );
}
