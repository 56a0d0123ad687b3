// The model of a chat and the options its model offers: the provider's list
// with the automatic choice first, read again when the engine changes and
// after each turn (an agent reports its models when its session opens). A
// turn can start and end between two renders, so the turn that ended, not
// only the running flag, asks for the list again.

import { useEffect, useState } from "react";

import type { Failure } from "../bridge/failure";
import type { ChatApi } from "./chat_api";
import { type ChatThread, type ProviderModel, modelChoices } from "./chat_types";
import { FailureLine } from "./FailureLine";

type Selection = { id: string; value: string | boolean };

interface Props {
  api: ChatApi;
  thread: ChatThread;
  running: boolean;
  endedRun: string | null;
  // Applies a change of model and, with it, the model's option selections.
  onChoose(model: string | null, providerOptions: Selection[] | undefined): void;
}

type Listing = { provider: string; models: ProviderModel[] } | { provider: string; failure: Failure };

export function ModelPicker({ api, thread, running, endedRun, onChoose }: Props) {
  const provider = thread.provider;
  const listing = useModelListing(api, provider, running, endedRun);

  if (listing === null || listing.provider !== provider) return <span className="vz-muted">Loading models…</span>;
  if ("failure" in listing) return <FailureLine failure={listing.failure} />;

  const { automatic, models } = modelChoices(listing.models);
  const chosen = thread.model ?? automatic;
  const known = chosen === automatic || models.some((model) => model.id === chosen);
  const model = models.find((entry) => entry.id === chosen) ?? null;

  return (
    <>
      <label>
        <span className="vz-chat-setting-name">Model</span>
        <select
          aria-label="Model"
          value={chosen}
          disabled={running}
          title={model?.description ?? undefined}
          onChange={(event) => {
            const next = event.target.value;
            // Another model's options do not carry over to this one.
            const options = listing.models.some((entry) => entry.options.length > 0) ? [] : undefined;
            onChoose(next === automatic ? null : next, options);
          }}
        >
          <option value={automatic}>Automatic</option>
          {models.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.description ? `${entry.name} · ${entry.description}` : entry.name}
            </option>
          ))}
          {known ? null : <option value={chosen}>{chosen}</option>}
        </select>
      </label>
      {model?.options.map((option) => (
        <ModelOption key={option.id} option={option} thread={thread} running={running} onChoose={(next) => onChoose(model.id, next)} />
      ))}
    </>
  );
}

// The provider's models, read again when the engine changes and once a
// turn has ended; none are asked for while a turn runs.
function useModelListing(api: ChatApi, provider: string, running: boolean, endedRun: string | null): Listing | null {
  const [listing, setListing] = useState<Listing | null>(null);
  useEffect(() => {
    if (running) return;
    let current = true;
    void api.models(provider).then((outcome) => {
      if (!current) return;
      setListing(outcome.ok ? { provider, models: outcome.value } : { provider, failure: outcome.failure });
    });
    return () => {
      current = false;
    };
  }, [api, provider, running, endedRun]);
  return listing;
}

type ModelOptionOf = ProviderModel["options"][number];

interface OptionProps {
  option: ModelOptionOf;
  thread: ChatThread;
  running: boolean;
  onChoose(providerOptions: Selection[]): void;
}

// One option the chosen model offers, its default named.
function ModelOption({ option, thread, running, onChoose }: OptionProps) {
  const value = thread.providerOptions.find((entry) => entry.id === option.id)?.value;
  return (
    <label>
      <span className="vz-chat-setting-name">{option.name}</span>
      <select
        aria-label={option.name}
        value={typeof value === "string" ? value : ""}
        disabled={running}
        onChange={(event) => {
          const others = thread.providerOptions.filter((entry) => entry.id !== option.id);
          const next = event.target.value ? [...others, { id: option.id, value: event.target.value }] : others;
          onChoose(next);
        }}
      >
        <option value="">Default{option.currentValue ? ` (${nameOf(option.choices, option.currentValue)})` : ""}</option>
        {option.choices.map((choice) => (
          <option key={choice.value} value={choice.value}>
            {choice.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function nameOf(choices: { value: string; name: string }[], value: string) {
  return choices.find((choice) => choice.value === value)?.name ?? value;
}
