// The new chat button and the form it opens: the engine, the workspace, the
// run mode and plan first. The choices stay while the form is closed.

import { useEffect, useState } from "react";

import { Plus } from "lucide-react";

import type { Failure } from "../bridge/failure";
import type { ChatApi } from "./chat_api";
import { type ChatProvider, type RunMode, kChatProviders, providerLabels, runModeLabels } from "./chat_types";
import { type Availability, engineState, kProviderEngines, programLabel, useEngineAvailability, useInstalledProviders } from "./chat_engines";
import { FailureLine } from "./FailureLine";
import type { ChatWorkspace } from "./ChatScreen";
import { onNewChatRequest } from "../shell/window_requests";
import { type SetField, useDraft } from "../shared/use_draft";

interface NewChatProps {
  api: ChatApi;
  workspaces: readonly ChatWorkspace[];
  lastProvider: string;
  onCreated(id: string): void;
}

// What the user chose; the engine is null until they choose one.
interface NewChatDraft {
  provider: ChatProvider | null;
  workspaceId: string;
  mode: RunMode;
  plan: boolean;
}

const kEmptyDraft: NewChatDraft = { provider: null, workspaceId: "", mode: "readOnly", plan: false };

export function NewChat({ api, workspaces, lastProvider, onCreated }: NewChatProps) {
  const [open, setOpen] = useState(false);
  // The menu's "New Chat" opens the form as the button does.
  useEffect(() => onNewChatRequest(() => setOpen(true)), []);
  const view = useEngineAvailability();
  const installed = useInstalledProviders();
  const [draft, setField] = useDraft(kEmptyDraft);
  const { provider: chosen, workspaceId, mode, plan } = draft;
  // The user's choice, else the last engine used if it is installed, else
  // the first installed one.
  const remembered = (kChatProviders as readonly string[]).includes(lastProvider) ? (lastProvider as ChatProvider) : "claude";
  const provider: ChatProvider =
    chosen ?? (installed.has(remembered) ? remembered : (kChatProviders.find((name) => installed.has(name)) ?? remembered));
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);

  const newButton = (
    <button type="button" className="vz-chat-new" aria-expanded={open} onClick={() => setOpen(!open)}>
      <Plus aria-hidden />
      New chat
    </button>
  );
  if (!open) return <div className="vz-chat-new-anchor">{newButton}</div>;
  const create = async () => {
    setBusy(true);
    const created = await api.create(provider, workspaceId || null);
    let outcome = created;
    if (created.ok && (created.value.mode !== mode || created.value.plan !== plan || created.value.provider !== provider)) {
      outcome = await api.configure(created.value, { provider, mode, plan });
    }
    setBusy(false);
    if (!outcome.ok) {
      setFailure(outcome.failure);
      return;
    }
    setFailure(null);
    setOpen(false);
    onCreated(outcome.value.id);
  };
  const choices = { provider, workspaceId, mode, plan };
  // Laid over the history rather than pushing it down; Escape closes it.
  return (
    <div className="vz-chat-new-anchor">
      {newButton}
      <NewChatForm
        view={view}
        workspaces={workspaces}
        choices={choices}
        setField={setField}
        busy={busy}
        failure={failure}
        onClose={() => setOpen(false)}
        onCreate={() => void create()}
      />
    </div>
  );
}

// The draft as the form shows it, the engine settled.
interface Choices {
  provider: ChatProvider;
  workspaceId: string;
  mode: RunMode;
  plan: boolean;
}

interface FormProps {
  view: Availability | null;
  workspaces: readonly ChatWorkspace[];
  choices: Choices;
  setField: SetField<NewChatDraft>;
  busy: boolean;
  failure: Failure | null;
  onClose(): void;
  onCreate(): void;
}

function NewChatForm({ view, workspaces, choices, setField, busy, failure, onClose, onCreate }: FormProps) {
  const { provider, workspaceId, mode, plan } = choices;
  return (
    <form
      className="vz-chat-new-form"
      aria-label="New chat"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onClose();
        }
      }}
      onSubmit={(event) => {
        event.preventDefault();
        onCreate();
      }}
    >
      <EngineChoice view={view} provider={provider} onChoose={(next) => setField("provider", next)} />
      <WorkspaceChoice workspaces={workspaces} workspaceId={workspaceId} onChoose={(id) => setField("workspaceId", id)} />
      <label>
        Mode{" "}
        <select aria-label="New chat run mode" value={mode} onChange={(event) => setField("mode", event.target.value as RunMode)}>
          {(Object.keys(runModeLabels) as RunMode[]).map((name) => (
            <option key={name} value={name}>
              {runModeLabels[name]}
            </option>
          ))}
        </select>
      </label>
      <label>
        <input
          type="checkbox"
          aria-label="New chat plan mode"
          checked={plan}
          onChange={(event) => setField("plan", event.target.checked)}
        />{" "}
        Plan first
      </label>
      <div className="vz-chat-new-actions">
        <button type="submit" disabled={busy}>
          Start chat
        </button>
        <button type="button" onClick={onClose}>
          Cancel
        </button>
      </div>
      {failure ? <FailureLine failure={failure} /> : null}
    </form>
  );
}

interface EngineChoiceProps {
  view: Availability | null;
  provider: ChatProvider;
  onChoose(provider: ChatProvider): void;
}

// An engine whose program is not installed is shown but cannot be chosen.
function EngineChoice({ view, provider, onChoose }: EngineChoiceProps) {
  return (
    <label>
      Engine{" "}
      <select aria-label="New chat engine" value={provider} onChange={(event) => onChoose(event.target.value as ChatProvider)}>
        {kChatProviders.map((name) => {
          const state = engineState(view, kProviderEngines[name]);
          return (
            <option key={name} value={name} disabled={!state.installed}>
              {programLabel(providerLabels[name]!, state)}
            </option>
          );
        })}
      </select>
    </label>
  );
}

interface WorkspaceChoiceProps {
  workspaces: readonly ChatWorkspace[];
  workspaceId: string;
  onChoose(id: string): void;
}

function WorkspaceChoice({ workspaces, workspaceId, onChoose }: WorkspaceChoiceProps) {
  return (
    <label>
      Workspace{" "}
      <select aria-label="New chat workspace" value={workspaceId} onChange={(event) => onChoose(event.target.value)}>
        <option value="">None (general conversation)</option>
        {workspaces.map((workspace) => (
          <option key={workspace.id} value={workspace.id}>
            {workspace.displayName}
          </option>
        ))}
      </select>
    </label>
  );
}
