// The review of a finished call: whether Tavren reviews calls at all, the
// memory changes a review proposes, each kept or dropped by the user, the
// review cancelled, and what went wrong with the last one. A call that ends
// on this page shows its review here as it runs and when it answers.

import type { Dispatch } from "../shared/screen_machine";
import type { ReviewView } from "./persona";
import { type PersonaEvent, type PersonaState, allChosen } from "./persona_reducer";

interface Props {
  state: PersonaState;
  dispatch: Dispatch<PersonaEvent>;
}

export function CallReview({ state, dispatch }: Props) {
  const { review: view, reviewBusy: busy, reviewFailure: failure } = state;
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
              onChange={(event) => dispatch({ kind: "configureReview", enabled: event.target.checked })}
            />
            Review my calls for things to remember
          </label>
          {state.reviewing > 0 ? (
            <p className="vz-hint" role="status">
              Tavren is reviewing the last call…
            </p>
          ) : null}
          {view.value.problem ? <p className="vz-error">{view.value.problem}</p> : null}
          {view.value.pendingId ? <Pending items={view.value.items} state={state} dispatch={dispatch} /> : null}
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

interface PendingProps extends Props {
  items: ReviewView["items"];
}

const kTargetWords = { builder: "About you", notes: "Tavren's notes" } as const;

// The proposed changes; nothing is kept that the user did not choose to keep.
function Pending({ items, state, dispatch }: PendingProps) {
  const { choices, reviewBusy: busy } = state;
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
                <input type="radio" name={`keep-${item.id}`} checked={choices[item.id] === keep} onChange={() => dispatch({ kind: "choose", itemId: item.id, keep })} />
                {keep ? "Keep" : "Drop"}
              </label>
            ))}
          </li>
        ))}
      </ul>
      <span className="vz-row">
        <button type="button" className="vz-button" disabled={busy || !allChosen(state)} onClick={() => dispatch({ kind: "applyChoices" })}>
          Apply my choices
        </button>
        <button type="button" className="vz-button" disabled={busy} onClick={() => dispatch({ kind: "cancelReview" })}>
          Cancel review
        </button>
      </span>
    </div>
  );
}
