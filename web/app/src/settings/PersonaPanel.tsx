// Settings: Tavren, the built-in assistant. Its settings (name, voice, tone,
// how much it says, what it calls the user, its language and standing
// instructions, whether it keeps a memory and how it reviews calls), what it
// remembers, its call journal and the review of a finished call.

import { useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { useOnSessionChange } from "../shell/session";
import { CallReview } from "./CallReview";
import { listenToCalls } from "./call_end";
import { PersonaMemory } from "./PersonaMemory";
import {
  type MemoryView,
  type Persona,
  type ReviewView,
  PersonaCommands,
  kBrevities,
  kNewerSettings,
  kReviewModes,
  kTones,
  kVoices,
} from "./persona";
import {
  type MemoryAction,
  type PersonaEffect,
  type PersonaEvent,
  type PersonaState,
  type ReviewAction,
  reducePersona,
  shownPersona,
  startPersona,
} from "./persona_reducer";

function memoryCall(commands: PersonaCommands, action: MemoryAction): Promise<Outcome<MemoryView | null>> {
  switch (action.kind) {
    case "remember":
      return commands.remember(action.target, action.text);
    case "replace":
      return commands.replace(action.target, action.entry, action.text);
    case "forget":
      return commands.forget(action.target, action.entry);
    case "reveal":
      return commands.reveal();
    case "forgetEverything":
      return commands.forgetEverything();
  }
}

function reviewCall(commands: PersonaCommands, action: ReviewAction): Promise<Outcome<ReviewView | null>> {
  switch (action.kind) {
    case "configure":
      return commands.configureReview(action.enabled);
    case "decide":
      return commands.decide(action.pendingId, action.keep);
    case "cancel":
      return commands.cancelReview();
  }
}

// Calls the persona commands, and hears the news of the calls that end on
// this page until the panel goes.
function personaRunner(client: CommandClient, commands: PersonaCommands): Runner<PersonaEffect, PersonaEvent> {
  let unlisten: (() => void) | null = null;
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "listenToCalls":
          unlisten ??= listenToCalls(client, (news) => dispatch({ kind: "callNews", news }));
          return;
        case "readSettings": {
          const { session } = effect;
          void commands.persona().then((outcome) => dispatch({ kind: "settingsRead", session, outcome }));
          return;
        }
        case "saveSettings": {
          const { session } = effect;
          void commands.updatePersona(effect.persona).then((outcome) => dispatch({ kind: "settingsSaved", session, outcome }));
          return;
        }
        case "readMemory":
          void commands.memory().then((outcome) => dispatch({ kind: "memoryRead", outcome }));
          return;
        case "memory": {
          const { action } = effect;
          void memoryCall(commands, action).then((outcome) => dispatch({ kind: "memoryDone", action, outcome }));
          return;
        }
        case "readReview": {
          const { reviews, afterAction } = effect;
          void commands.review().then((outcome) => dispatch({ kind: "reviewRead", reviews, afterAction, outcome }));
          return;
        }
        case "review": {
          const { reviews } = effect;
          void reviewCall(commands, effect.action).then((outcome) => dispatch({ kind: "reviewDone", reviews, outcome }));
        }
      }
    },
    stop() {
      unlisten?.();
    },
  };
}

export interface PersonaProps {
  state: PersonaState;
  dispatch: Dispatch<PersonaEvent>;
}

export function PersonaPanel({ client }: { client: CommandClient }) {
  const [commands] = useState(() => new PersonaCommands(client));
  const [state, dispatch] = useMachine(reducePersona, startPersona, () => personaRunner(client, commands));
  // Tavren is the account's: everything is read again after a sign-in or a
  // sign-out.
  useOnSessionChange(client, () => dispatch({ kind: "sessionChanged" }));
  const { memory } = state;
  return (
    <fieldset className="vz-setting vz-persona" aria-label="Tavren">
      <legend>Tavren</legend>
      <PersonaSettings state={state} dispatch={dispatch} />
      {memory.state === "loading" ? <p className="vz-hint">Loading Tavren's memory…</p> : null}
      {memory.state === "failed" ? <p className="vz-error">{memory.failure.message}</p> : null}
      {memory.state === "ready" ? <PersonaMemory state={state} dispatch={dispatch} view={memory.value} /> : null}
      <CallReview state={state} dispatch={dispatch} />
    </fieldset>
  );
}

function PersonaSettings({ state, dispatch }: PersonaProps) {
  const { settings, saving: busy, saved, saveFailure: failure } = state;
  const current = shownPersona(state);
  if (settings.state === "loading") return <p className="vz-hint">Loading Tavren's settings…</p>;
  if (settings.state === "failed") return <p className="vz-error">{settings.failure.message}</p>;
  const { readOnly, problem } = settings.value;
  const change = (part: Partial<Persona>) => dispatch({ kind: "change", part });
  return (
    <form
      className="vz-persona-settings"
      aria-label="Tavren's settings"
      onSubmit={(event) => {
        event.preventDefault();
        dispatch({ kind: "save" });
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
        <PersonaFields persona={current ?? settings.value.persona} locked={readOnly || busy} change={change} />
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
