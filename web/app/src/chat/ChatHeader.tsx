// A chat's header: its title (shown or being renamed), its settings (engine,
// model, run mode, effort, plan first), its usage and its actions menu.

import { useRef, useState } from "react";

import { Pencil } from "lucide-react";

import type { Failure } from "../bridge/failure";
import { ActionMenu, type MenuAction } from "./ActionMenu";
import type { ChatApi } from "./chat_api";
import { shownTitle } from "./chat_titles";
import {
  type ChatThread,
  type RunMode,
  effortChoices,
  effortOptions,
  kChatProviders,
  providerLabels,
  runModeLabels,
  usageOf,
} from "./chat_types";
import { type Availability, engineState, kProviderEngines, programLabel, useEngineAvailability } from "./chat_engines";
import { FailureLine } from "./FailureLine";
import { ModelPicker } from "./ModelPicker";
import { usageLine } from "./number_format";

type Outcome = { ok: true; value: ChatThread } | { ok: false; failure: Failure };

interface ChatChange {
  provider?: string;
  mode?: RunMode;
  plan?: boolean;
  providerOptions?: { id: string; value: string | boolean }[];
  model?: string | null;
}

interface HeaderProps {
  api: ChatApi;
  thread: ChatThread;
  running: boolean;
  // The last turn that ended here, so the models are read again after it.
  endedRun: string | null;
  onThread(thread: ChatThread): void;
  onReload(): void;
  runSettings: boolean;
  menuActions?: readonly MenuAction[];
}

export function ChatHeader({ api, thread, running, endedRun, onThread, onReload, runSettings, menuActions }: HeaderProps) {
  const availability = useEngineAvailability();
  const [title, setTitle] = useState<string | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const { failure, enqueue } = useQueuedChanges(thread, onThread);
  const rename = async (text: string) => {
    if (await enqueue((current) => api.rename(current.id, current.revision, text))) setTitle(null);
  };
  const configure = (change: ChatChange) =>
    enqueue((current) => api.configure(current, { provider: current.provider, mode: current.mode, plan: current.plan, ...change }));

  return (
    <header className="vz-chat-header">
      <div className="vz-chat-header-line">
        {title === null ? (
          <TitleLine shown={shownTitle(thread.title, thread.titleOrigin)} running={running} onEdit={setTitle} />
        ) : (
          <RenameForm title={title} onTitle={setTitle} onRename={(text) => void rename(text)} />
        )}
        <ChatSettings
          api={api}
          thread={thread}
          running={running}
          endedRun={endedRun}
          availability={availability}
          runSettings={runSettings}
          configure={configure}
        />
        {menuActions && menuActions.length > 0 ? (
          <ActionMenu label="Chat actions" actions={menuActions} open={menuOpen} onOpenChange={setMenuOpen} />
        ) : null}
      </div>
      {failure ? <FailureLine failure={failure} onReload={onReload} /> : null}
    </header>
  );
}

// Changes go out one after another, each on the chat as the one before it
// left it: a second change made before the first is answered would
// otherwise carry a revision that is already stale.
function useQueuedChanges(thread: ChatThread, onThread: (thread: ChatThread) => void) {
  const [failure, setFailure] = useState<Failure | null>(null);
  const settle = (outcome: Outcome) => {
    if (outcome.ok) {
      setFailure(null);
      onThread(outcome.value);
      return true;
    }
    setFailure(outcome.failure);
    return false;
  };
  const latest = useRef(thread);
  const given = useRef(thread);
  if (given.current !== thread) {
    given.current = thread;
    latest.current = thread;
  }
  const queue = useRef<Promise<void>>(Promise.resolve());
  const enqueue = (change: (current: ChatThread) => Promise<Outcome>) => {
    const next = queue.current.then(async () => {
      const outcome = await change(latest.current);
      if (outcome.ok) latest.current = outcome.value;
      return settle(outcome);
    });
    queue.current = next.then(() => undefined, () => undefined);
    return next;
  };
  return { failure, enqueue };
}

function TitleLine({ shown, running, onEdit }: { shown: string; running: boolean; onEdit(title: string): void }) {
  return (
    <div className="vz-chat-title-line">
      <h1 className="vz-chat-title" title={shown}>
        {shown}
      </h1>
      <button
        type="button"
        className="vz-chat-title-edit vz-icon-action"
        aria-label="Rename"
        title="Rename"
        onClick={() => onEdit(shown)}
        disabled={running}
      >
        <Pencil aria-hidden />
      </button>
    </div>
  );
}

interface RenameProps {
  title: string;
  // Null leaves renaming.
  onTitle(title: string | null): void;
  onRename(title: string): void;
}

function RenameForm({ title, onTitle, onRename }: RenameProps) {
  return (
    <form
      className="vz-chat-rename"
      onSubmit={(event) => {
        event.preventDefault();
        onRename(title);
      }}
    >
      <input
        aria-label="Chat title"
        value={title}
        autoFocus
        onChange={(event) => onTitle(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") onTitle(null);
        }}
      />
      <button type="submit">Save</button>
      <button type="button" onClick={() => onTitle(null)}>
        Cancel
      </button>
    </form>
  );
}

interface SettingsProps {
  api: ChatApi;
  thread: ChatThread;
  running: boolean;
  endedRun: string | null;
  availability: Availability | null;
  runSettings: boolean;
  configure(change: ChatChange): Promise<boolean>;
}

function ChatSettings({ api, thread, running, endedRun, availability, runSettings, configure }: SettingsProps) {
  const usage = usageLine(usageOf(thread.usage));
  return (
    <div className="vz-chat-settings" role="group" aria-label="Chat settings">
      <label>
        <span className="vz-chat-setting-name">Engine</span>
        <select
          aria-label="Engine"
          title="Engine"
          value={thread.provider}
          disabled={running}
          onChange={(event) => void configure({ provider: event.target.value })}
        >
          {kChatProviders.map((provider) => {
            const state = engineState(availability, kProviderEngines[provider]);
            return (
              <option key={provider} value={provider} disabled={provider !== thread.provider && !state.installed}>
                {programLabel(providerLabels[provider]!, state)}
              </option>
            );
          })}
        </select>
      </label>
      <ModelPicker
        api={api}
        thread={thread}
        running={running}
        endedRun={endedRun}
        onChoose={(model, providerOptions) => void configure({ model, providerOptions })}
      />
      {runSettings ? <ModeSetting thread={thread} running={running} configure={configure} /> : null}
      {runSettings ? <EffortSetting thread={thread} running={running} configure={configure} /> : null}
      <label className="vz-chat-plan-toggle">
        <input
          type="checkbox"
          aria-label="Plan mode"
          checked={thread.plan}
          disabled={running}
          onChange={(event) => void configure({ plan: event.target.checked })}
        />{" "}
        Plan first
      </label>
      {usage ? (
        <span className="vz-chat-usage" aria-label="Usage" title={usage}>
          {usage}
        </span>
      ) : null}
    </div>
  );
}

type SettingProps = Pick<SettingsProps, "thread" | "running" | "configure">;

function ModeSetting({ thread, running, configure }: SettingProps) {
  return (
    <label>
      <span className="vz-chat-setting-name">Mode</span>
      <select
        aria-label="Run mode"
        title="Run mode"
        value={thread.mode}
        disabled={running}
        onChange={(event) => void configure({ mode: event.target.value as RunMode })}
      >
        {(Object.keys(runModeLabels) as RunMode[]).map((mode) => (
          <option key={mode} value={mode}>
            {runModeLabels[mode]}
          </option>
        ))}
      </select>
    </label>
  );
}

// Shown only for an engine whose chosen model takes an effort.
function EffortSetting({ thread, running, configure }: SettingProps) {
  const effort = effortOptions[thread.provider];
  const choices = effortChoices(thread.provider, thread.model);
  if (!effort || choices.length === 0) return null;
  const chosen = thread.providerOptions.find((option) => option.id === effort.id)?.value;
  return (
    <label>
      <span className="vz-chat-setting-name">Effort</span>
      <select
        aria-label="Effort"
        title="Effort"
        value={typeof chosen === "string" ? chosen : ""}
        disabled={running}
        onChange={(event) => void configure({ providerOptions: event.target.value ? [{ id: effort.id, value: event.target.value }] : [] })}
      >
        <option value="">Default</option>
        {choices.map((value) => (
          <option key={value} value={value}>
            {value}
          </option>
        ))}
      </select>
    </label>
  );
}
