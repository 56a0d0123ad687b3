// An Agent's profile: name, program, brief and avatar; the defaults of its
// chats; its memory budget, reflection and autonomy; the plugins it does
// without. Saving sends the whole edit; a refusal shows by the form with
// the user's values kept. Deleting asks in a dialog of the desktop.

import { useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { effortChoices, effortOptions, runModeLabels } from "../chat/chat_types";
import {
  type AgentEngine,
  type AgentProfile,
  chatProviderOfEngine,
  kAgentEngines,
  kDefaultMemoryBudget,
} from "./agent_types";
import type { AgentsApi } from "./agents_api";
import { type Runner, useMachine } from "../shared/screen_machine";
import { type ProfileEffect, type ProfileEvent, reduceProfile, startProfile } from "./profile_editor_reducer";
import { MissingProgram, ProgramOptions } from "./MissingProgram";
import { AvatarPicker } from "./CreateAgent";
import { PluginSwitches } from "./PluginSwitches";

interface Props {
  api: AgentsApi;
  agentId: string;
  onSaved(profile: AgentProfile): void;
  onDeleted(): void;
}

type Mode = NonNullable<AgentProfile["defaultMode"]>;

const kReflection: Record<AgentProfile["reflectionMode"], string> = {
  ask: "Ask before keeping what it learned",
  auto: "Keep what it learned",
  off: "Off",
};

function profileRunner(api: AgentsApi, onSaved: () => Props["onSaved"]): Runner<ProfileEffect, ProfileEvent> {
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "load":
          void api.profile(effect.agentId).then((outcome) => dispatch({ kind: "loaded", outcome, revert: effect.revert }));
          return;
        case "update":
          void api.updateProfile(effect.update).then((outcome) => dispatch({ kind: "answered", outcome }));
          return;
        case "saved":
          onSaved()(effect.profile);
      }
    },
  };
}

export function ProfileEditor({ api, agentId, onSaved, onDeleted }: Props) {
  const saved = useRef(onSaved);
  saved.current = onSaved;
  const [state, dispatch] = useMachine(reduceProfile, () => startProfile(agentId), () => profileRunner(api, () => saved.current));
  const { draft, loadFailure, failure, busy } = state;

  if (draft === null) {
    return loadFailure ? <FailureLine failure={loadFailure} /> : <p className="vz-loading">Loading the profile…</p>;
  }
  const p = draft.profile;
  const change = (patch: Partial<AgentProfile>) => dispatch({ kind: "change", patch });

  return (
    <div className="vz-agents-profile">
      <form
        className="vz-agents-form"
        aria-label="Agent profile"
        onSubmit={(event) => {
          event.preventDefault();
          dispatch({ kind: "save" });
        }}
      >
        <IdentityFields profile={p} onChange={change} />
        <ChatDefaults profile={p} onChange={change} />
        <MemoryFields profile={p} budget={draft.memoryBudget} onBudget={(text) => dispatch({ kind: "budget", text })} onChange={change} />
        <AutonomyFields profile={p} onChange={change} />
        <PluginSwitches disabled={p.disabledPluginIDs} onChange={(disabledPluginIDs) => change({ disabledPluginIDs })} />
        <div className="vz-agents-actions">
          <button type="submit" disabled={busy}>
            Save profile
          </button>
          <button type="button" disabled={busy} onClick={() => dispatch({ kind: "revert" })}>
            Revert
          </button>
          {state.saved ? (
            <span className="vz-muted" role="status">
              Saved.
            </span>
          ) : null}
        </div>
        {failure ? <FailureLine failure={failure} /> : null}
      </form>
      <ResumePreference api={api} />
      <DeleteAgent api={api} agentId={agentId} name={p.name} onDeleted={onDeleted} />
    </div>
  );
}

interface FieldsProps {
  profile: AgentProfile;
  onChange(patch: Partial<AgentProfile>): void;
}

// Name, program, brief and avatar.
function IdentityFields({ profile: p, onChange: change }: FieldsProps) {
  return (
    <>
      <label>
        Name
        <input aria-label="Agent name" value={p.name} onChange={(event) => change({ name: event.target.value })} />
      </label>
      <label>
        Agent program
        <select
          aria-label="Agent program"
          value={p.engine}
          onChange={(event) => change({ engine: event.target.value as AgentEngine })}
        >
          <ProgramOptions engines={p.engine === "terminal" ? [...kAgentEngines, "terminal" as const] : kAgentEngines} />
        </select>
      </label>
      <MissingProgram engine={p.engine} />
      <label>
        Brief
        <textarea aria-label="Agent brief" rows={4} value={p.brief} onChange={(event) => change({ brief: event.target.value })} />
      </label>
      <AvatarPicker avatar={p.avatar ?? null} onChange={(avatar) => change({ avatar: avatar ?? undefined })} />
    </>
  );
}

function ChatDefaults({ profile: p, onChange: change }: FieldsProps) {
  return (
    <fieldset>
      <legend>Chat defaults</legend>
      <label>
        Mode
        <select
          aria-label="Default mode"
          value={p.defaultMode ?? ""}
          onChange={(event) => change({ defaultMode: event.target.value === "" ? undefined : (event.target.value as Mode) })}
        >
          <option value="">The program's own</option>
          {(Object.keys(runModeLabels) as Mode[]).map((mode) => (
            <option key={mode} value={mode}>
              {runModeLabels[mode]}
            </option>
          ))}
        </select>
      </label>
      <label>
        Model
        <input
          aria-label="Default model"
          placeholder="Automatic"
          value={p.defaultModel ?? ""}
          onChange={(event) => change({ defaultModel: event.target.value === "" ? undefined : event.target.value })}
        />
      </label>
      <EffortDefault profile={p} onChange={(defaultProviderOptions) => change({ defaultProviderOptions })} />
      <label>
        <input
          type="checkbox"
          aria-label="Plan first by default"
          checked={p.defaultPlan}
          onChange={(event) => change({ defaultPlan: event.target.checked })}
        />{" "}
        Plan first
      </label>
    </fieldset>
  );
}

function MemoryFields({ profile: p, budget, onBudget, onChange: change }: FieldsProps & { budget: string; onBudget(text: string): void }) {
  return (
    <fieldset>
      <legend>Memory and reflection</legend>
      <label>
        Memory budget (characters)
        <input
          aria-label="Memory budget"
          inputMode="numeric"
          placeholder={String(kDefaultMemoryBudget)}
          value={budget}
          onChange={(event) => onBudget(event.target.value)}
        />
      </label>
      <label>
        Reflection
        <select
          aria-label="Reflection"
          value={p.reflectionMode}
          onChange={(event) => change({ reflectionMode: event.target.value as AgentProfile["reflectionMode"] })}
        >
          {(Object.keys(kReflection) as AgentProfile["reflectionMode"][]).map((mode) => (
            <option key={mode} value={mode}>
              {kReflection[mode]}
            </option>
          ))}
        </select>
      </label>
    </fieldset>
  );
}

function AutonomyFields({ profile: p, onChange: change }: FieldsProps) {
  return (
    <fieldset>
      <legend>Autonomy</legend>
      <label>
        <input
          type="checkbox"
          aria-label="May schedule its own work"
          checked={p.allowAgentScheduling}
          onChange={(event) => change({ allowAgentScheduling: event.target.checked })}
        />{" "}
        May schedule its own work
      </label>
      <label>
        <input
          type="checkbox"
          aria-label="May message other Agents"
          checked={p.allowAgentMessaging}
          onChange={(event) => change({ allowAgentMessaging: event.target.checked })}
        />{" "}
        May message other Agents
      </label>
    </fieldset>
  );
}

// How hard the Agent's program thinks by default, where its program takes
// that option; its other options stay as they are.
function EffortDefault({ profile, onChange }: { profile: AgentProfile; onChange(options: AgentProfile["defaultProviderOptions"]): void }) {
  const provider = chatProviderOfEngine[profile.engine] ?? "";
  const option = effortOptions[provider];
  const choices = effortChoices(provider, profile.defaultModel);
  if (option === undefined || choices.length === 0) return null;
  const others = profile.defaultProviderOptions.filter((o) => o.id !== option.id);
  const chosen = profile.defaultProviderOptions.find((o) => o.id === option.id)?.value;
  return (
    <label>
      Effort
      <select
        aria-label="Default effort"
        value={typeof chosen === "string" ? chosen : ""}
        onChange={(event) => onChange(event.target.value ? [...others, { id: option.id, value: event.target.value }] : others)}
      >
        <option value="">The program's own</option>
        {choices.map((value) => (
          <option key={value} value={value}>
            {value}
          </option>
        ))}
      </select>
    </label>
  );
}

// Whether Agent panes pick their conversation up again without asking; one
// setting for every Agent.
function ResumePreference({ api }: { api: AgentsApi }) {
  const [value, setValue] = useState<{ alwaysResume: boolean; readOnly: boolean } | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  useEffect(() => {
    void api.resumePreferences().then((outcome) => {
      if (outcome.ok) setValue(outcome.value);
      setFailure(outcome.ok ? null : outcome.failure);
    });
  }, [api]);
  return (
    <fieldset className="vz-agents-resume">
      <legend>Conversations</legend>
      <label>
        <input
          type="checkbox"
          aria-label="Always resume"
          checked={value?.alwaysResume ?? false}
          disabled={value === null || value.readOnly}
          onChange={async (event) => {
            const outcome = await api.setAlwaysResume(event.target.checked);
            if (outcome.ok) setValue(outcome.value);
            setFailure(outcome.ok ? null : outcome.failure);
          }}
        />{" "}
        Always resume an Agent's last conversation
      </label>
      {value?.readOnly ? <p className="vz-muted">This setting was written by a newer Velmora build.</p> : null}
      {failure ? <FailureLine failure={failure} /> : null}
    </fieldset>
  );
}

function DeleteAgent({ api, agentId, name, onDeleted }: { api: AgentsApi; agentId: string; name: string; onDeleted(): void }) {
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <div className="vz-agents-delete">
      <button
        type="button"
        className="vz-danger"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          const outcome = await api.remove(agentId);
          setBusy(false);
          if (!outcome.ok) {
            setFailure(outcome.failure);
            return;
          }
          setFailure(null);
          if (outcome.value.deleted) onDeleted();
        }}
      >
        Delete {name}…
      </button>
      {failure ? <FailureLine failure={failure} /> : null}
    </div>
  );
}
