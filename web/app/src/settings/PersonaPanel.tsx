// Settings: Tavren, the built-in assistant. Its settings (name, voice, tone,
// how much it says, what it calls the user, its language and standing
// instructions, whether it keeps a memory and how it reviews calls), what it
// remembers, its call journal and the review of a finished call.

import { useCallback, useEffect, useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { useOneAtATime } from "../shared/one_at_a_time";
import { useSessionChanges } from "../shell/session";
import { CallReview } from "./CallReview";
import { listenToCalls } from "./call_end";
import { PersonaMemory } from "./PersonaMemory";
import {
  type MemoryView,
  type Persona,
  type PersonaView,
  PersonaCommands,
  kBrevities,
  kNewerSettings,
  kReviewModes,
  kTones,
  kVoices,
} from "./persona";

type Loaded<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed"; failure: Failure };

export function PersonaPanel({ client }: { client: CommandClient }) {
  const commands = useMemo(() => new PersonaCommands(client), [client]);
  // Tavren is the account's: everything is read again after a sign-in or a
  // sign-out.
  const session = useSessionChanges(client);
  const [memory, setMemory] = useState<Loaded<MemoryView>>({ state: "loading" });
  // Saved settings and forgetting everything end a review in the core: the
  // review is read again after either.
  const [reviews, setReviews] = useState(0);
  const reviewEnded = useCallback(() => setReviews((n) => n + 1), []);
  const reloadMemory = useCallback(async () => {
    const outcome = await commands.memory();
    setMemory(outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", failure: outcome.failure });
  }, [commands]);
  useEffect(() => {
    void reloadMemory();
  }, [reloadMemory, session]);
  // A call that ended on this page is in the journal now.
  useEffect(
    () =>
      listenToCalls(client, (news) => {
        if (news.kind === "recorded") setMemory({ state: "ready", value: news.memory });
      }),
    [client],
  );

  return (
    <fieldset className="vz-setting vz-persona" aria-label="Tavren">
      <legend>Tavren</legend>
      <PersonaSettings key={session} commands={commands} onSaved={reviewEnded} />
      {memory.state === "loading" ? <p className="vz-hint">Loading Tavren's memory…</p> : null}
      {memory.state === "failed" ? <p className="vz-error">{memory.failure.message}</p> : null}
      {memory.state === "ready" ? (
        <PersonaMemory commands={commands} view={memory.value} onView={(value) => setMemory({ state: "ready", value })} onForgotAll={reviewEnded} />
      ) : null}
      <CallReview key={`${session}.${reviews}`} client={client} commands={commands} onMemoryChanged={() => void reloadMemory()} />
    </fieldset>
  );
}

// The settings as the core holds them, and the form's copy being changed.
function usePersona(commands: PersonaCommands) {
  const [view, setView] = useState<Loaded<PersonaView>>({ state: "loading" });
  const [draft, setDraft] = useState<Persona | null>(null);
  useEffect(() => {
    let current = true;
    void commands.persona().then((outcome) => {
      if (!current) return;
      setView(outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", failure: outcome.failure });
      if (outcome.ok) setDraft(outcome.value.persona);
    });
    return () => {
      current = false;
    };
  }, [commands]);
  return { view, setView, draft, setDraft };
}

function PersonaSettings({ commands, onSaved }: { commands: PersonaCommands; onSaved(): void }) {
  const { view, setView, draft, setDraft } = usePersona(commands);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [saved, setSaved] = useState(false);
  const { busy, run } = useOneAtATime();

  const save = (persona: Persona) =>
    void run(async () => {
      const outcome = await commands.updatePersona(persona);
      setFailure(outcome.ok ? null : outcome.failure);
      setSaved(outcome.ok);
      if (!outcome.ok) return;
      setView({ state: "ready", value: outcome.value });
      setDraft(outcome.value.persona);
      onSaved();
    });

  if (view.state === "loading") return <p className="vz-hint">Loading Tavren's settings…</p>;
  if (view.state === "failed") return <p className="vz-error">{view.failure.message}</p>;
  const { readOnly, problem } = view.value;
  const current = draft ?? view.value.persona;
  const change = (part: Partial<Persona>) => {
    setSaved(false);
    setDraft({ ...current, ...part });
  };
  return (
    <form
      className="vz-persona-settings"
      aria-label="Tavren's settings"
      onSubmit={(event) => {
        event.preventDefault();
        if (!readOnly) save(current);
      }}
    >
      {readOnly ? (
        <p className="vz-hint" role="status">
          {problem ?? kNewerSettings}
        </p>
      ) : problem ? (
        <p className="vz-error">{problem}</p>
      ) : null}
      <div className="vz-persona-fields">
        <PersonaFields persona={current} locked={readOnly || busy} change={change} />
      </div>
      <div className="vz-row">
        <button type="submit" className="vz-button" disabled={readOnly || busy}>
          Save Tavren's settings
        </button>
        {saved ? <span className="vz-hint" role="status">Saved.</span> : null}
      </div>
      {failure ? (
        <p className="vz-error" role="alert">
          {failure.message}
        </p>
      ) : null}
    </form>
  );
}

interface FieldsProps {
  persona: Persona;
  locked: boolean;
  change(part: Partial<Persona>): void;
}

function PersonaFields({ persona, locked, change }: FieldsProps) {
  const text = (key: "name" | "builderName" | "language", label: string) => (
    <label className="vz-field">
      {label}
      <input type="text" value={persona[key]} disabled={locked} onChange={(event) => change({ [key]: event.target.value })} />
    </label>
  );
  return (
    <>
      {text("name", "Name")}
      <Select label="Voice" locked={locked} value={persona.voice} options={kVoices.map((voice) => [voice, voice])} onChange={(voice) => change({ voice })} />
      <Select label="Tone" locked={locked} value={persona.tone} options={kTones} onChange={(tone) => change({ tone })} />
      <Select label="How much it says" locked={locked} value={persona.brevity} options={kBrevities} onChange={(brevity) => change({ brevity })} />
      {text("builderName", "What Tavren calls you")}
      {text("language", "Language")}
      <label className="vz-field">
        Instructions
        <textarea value={persona.instructions} rows={3} disabled={locked} onChange={(event) => change({ instructions: event.target.value })} />
      </label>
      <label className="vz-check">
        <input type="checkbox" checked={persona.memoryEnabled} disabled={locked} onChange={(event) => change({ memoryEnabled: event.target.checked })} />
        Remember calls (the journal and the review after a call)
      </label>
      <Select label="After a call" locked={locked} value={persona.reflection} options={kReviewModes} onChange={(reflection) => change({ reflection })} />
    </>
  );
}

interface SelectProps<T extends string> {
  label: string;
  locked: boolean;
  value: T;
  options: readonly (readonly [T, string])[];
  onChange(value: T): void;
}

function Select<T extends string>({ label, locked, value, options, onChange }: SelectProps<T>) {
  return (
    <label className="vz-field">
      {label}
      <select value={value} disabled={locked} onChange={(event) => onChange(event.target.value as T)}>
        {options.map(([option, words]) => (
          <option key={option} value={option}>
            {words}
          </option>
        ))}
      </select>
    </label>
  );
}
