// The review of a finished call: whether Tavren reviews calls at all, the
// memory changes a review proposes, each kept or dropped by the user, the
// review cancelled, and what went wrong with the last one. A call that ends
// on this page shows its review here as it runs and when it answers.

import { useCallback, useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { useOneAtATime } from "../shared/one_at_a_time";
import { listenToCalls } from "./call_end";
import type { PersonaCommands, ReviewView } from "./persona";

interface Props {
  client: CommandClient;
  commands: PersonaCommands;
  onMemoryChanged(): void;
}

type Loaded = { state: "loading" } | { state: "ready"; value: ReviewView } | { state: "failed"; failure: Failure };

function useReview(commands: PersonaCommands) {
  const [view, setView] = useState<Loaded>({ state: "loading" });
  const reload = useCallback(async () => {
    const outcome = await commands.review();
    setView(outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", failure: outcome.failure });
  }, [commands]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { view, setView, reload };
}

// The reviews of calls that end while the section is shown; whether one runs.
function useCallReviews(client: CommandClient, shown: (view: ReviewView) => void, reload: () => Promise<void>) {
  const [reviewing, setReviewing] = useState(0);
  useEffect(
    () =>
      listenToCalls(client, (news) => {
        if (news.kind === "reviewing") setReviewing((n) => n + 1);
        if (news.kind !== "reviewed") return;
        setReviewing((n) => Math.max(0, n - 1));
        if (news.view === null) void reload();
        else shown(news.view);
      }),
    [client, shown, reload],
  );
  return reviewing > 0;
}

export function CallReview({ client, commands, onMemoryChanged }: Props) {
  const { view, setView, reload } = useReview(commands);
  const [failure, setFailure] = useState<string | null>(null);
  const { busy, run } = useOneAtATime();
  const shown = useCallback(
    (value: ReviewView) => {
      setView({ state: "ready", value });
      if (value.applied > 0) onMemoryChanged();
    },
    [setView, onMemoryChanged],
  );
  const reviewing = useCallReviews(client, shown, reload);

  // Runs one review command; a view in its answer replaces the shown one,
  // and an answer without one (cancel) is followed by a fresh read.
  const act = (action: () => Promise<Outcome<ReviewView | null>>) =>
    void run(async () => {
      const outcome = await action();
      setFailure(outcome.ok ? null : outcome.failure.message);
      if (!outcome.ok) return;
      if (outcome.value === null) await reload();
      else setView({ state: "ready", value: outcome.value });
      if (outcome.value !== null && outcome.value.applied > 0) onMemoryChanged();
    });

  return (
    <section className="vz-persona-review" aria-label="Call review" aria-busy={view.state === "loading" || busy}>
      <h3 className="vz-subtitle">Call review</h3>
      {view.state === "loading" ? <p className="vz-hint">Loading…</p> : null}
      {view.state === "failed" ? <p className="vz-error">{view.failure.message}</p> : null}
      {view.state === "ready" ? (
        <>
          <label className="vz-check">
            <input
              type="checkbox"
              checked={view.value.enabled}
              disabled={busy}
              onChange={(event) => {
                const enabled = event.target.checked;
                act(() => commands.configureReview(enabled));
              }}
            />
            Review my calls for things to remember
          </label>
          {reviewing ? (
            <p className="vz-hint" role="status">
              Tavren is reviewing the last call…
            </p>
          ) : null}
          {view.value.problem ? <p className="vz-error">{view.value.problem}</p> : null}
          {view.value.pendingId ? (
            <Pending
              key={view.value.pendingId}
              items={view.value.items}
              busy={busy}
              onDecide={(keep) => act(() => commands.decide(view.value.pendingId!, keep))}
              onCancel={() => act(() => commands.cancelReview())}
            />
          ) : null}
        </>
      ) : null}
      {failure !== null ? (
        <p className="vz-error" role="alert">
          {failure}
        </p>
      ) : null}
    </section>
  );
}

interface PendingProps {
  items: ReviewView["items"];
  busy: boolean;
  onDecide(keep: string[]): void;
  onCancel(): void;
}

const kTargetWords = { builder: "About you", notes: "Tavren's notes" } as const;

// The proposed changes; nothing is kept that the user did not choose to keep.
function Pending({ items, busy, onDecide, onCancel }: PendingProps) {
  const [choices, setChoices] = useState<Record<string, boolean>>({});
  const decided = items.every((item) => choices[item.id] !== undefined);
  return (
    <div className="vz-persona-pending" role="group" aria-label="Proposed memory changes">
      <p>After the last call Tavren proposes these changes to its memory.</p>
      <ul className="vz-list">
        {items.map((item) => (
          <li key={item.id} className="vz-list-row" data-item-id={item.id}>
            <span className="vz-list-name">{`${item.forget ? "Forget" : "Remember"}: ${item.text}`}</span>
            <span className="vz-list-detail">{kTargetWords[item.target]}</span>
            {([true, false] as const).map((keep) => (
              <label key={String(keep)} className="vz-radio">
                <input
                  type="radio"
                  name={`keep-${item.id}`}
                  checked={choices[item.id] === keep}
                  onChange={() => setChoices({ ...choices, [item.id]: keep })}
                />
                {keep ? "Keep" : "Drop"}
              </label>
            ))}
          </li>
        ))}
      </ul>
      <span className="vz-row">
        <button
          type="button"
          className="vz-button"
          disabled={busy || !decided}
          onClick={() => onDecide(items.filter((item) => choices[item.id] === true).map((item) => item.id))}
        >
          Apply my choices
        </button>
        <button type="button" className="vz-button" disabled={busy} onClick={onCancel}>
          Cancel review
        </button>
      </span>
    </div>
  );
}
