// The Mac app migration's state: where this build runs it, its items with
// their statuses, Retry and the report notice's Dismiss, kept current by the
// core's change event, and the scratchpad note the migration staged. Where
// the migration is off (always on Linux) it says so and points to the
// profile folder import.

import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { copyText } from "../shared/clipboard";
import type { ImportApi, MigrationStatus, StagedNote } from "./import_api";
import { itemLabel, stateSentence, statusLabel, words } from "./migration_text";
import { count } from "./report_text";

type View = { kind: "loading" } | { kind: "ready"; status: MigrationStatus } | { kind: "failed"; failure: Failure };

// The view and the note as the core last gave them, read again on every
// change event; `act` retries or dismisses and shows the answer.
function useMigration(api: ImportApi) {
  const [view, setView] = useState<View>({ kind: "loading" });
  const [note, setNote] = useState<StagedNote | null>(null);
  const [actionFailure, setActionFailure] = useState<Failure | null>(null);
  const latest = useRef(0);

  // Only the newest answer is shown: an event can arrive while a read is out.
  const show = useCallback((outcome: Awaited<ReturnType<ImportApi["status"]>>, asked: number) => {
    if (asked !== latest.current) return;
    setView(outcome.ok ? { kind: "ready", status: outcome.value } : { kind: "failed", failure: outcome.failure });
  }, []);
  const refresh = useCallback(async () => {
    const asked = ++latest.current;
    const outcome = await api.status();
    show(outcome, asked);
    if (outcome.ok && outcome.value.state !== "disabled") {
      const staged = await api.scratchpad();
      if (asked === latest.current) setNote(staged.ok ? (staged.value.note ?? null) : null);
    }
  }, [api, show]);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    void api.onMigrationChanged(() => void refresh()).then((unlisten) => {
      if (live) stop = unlisten;
      else void unlisten();
    });
    void refresh();
    return () => {
      live = false;
      latest.current++;
      void stop?.();
    };
  }, [api, refresh]);

  const act = async (action: "retry" | "dismiss") => {
    const asked = ++latest.current;
    const outcome = await api[action]();
    setActionFailure(outcome.ok ? null : outcome.failure);
    if (outcome.ok) show(outcome, asked);
  };
  return { view, note, actionFailure, act };
}

export function MacMigration({ api }: { api: ImportApi }) {
  const { view, note, actionFailure, act } = useMigration(api);
  if (view.kind === "loading") return <p className="vz-hint">Loading…</p>;
  if (view.kind === "failed") return <p className="vz-error">{view.failure.message}</p>;
  const { status } = view;
  if (status.state === "disabled") {
    return (
      <div className="vz-migration" data-state="disabled">
        <p>Copying data from the Velmora Zenth Mac app is not available on this computer.</p>
        <p className="vz-hint">To bring over a profile folder copied from a Mac, use Import from a profile folder… above.</p>
      </div>
    );
  }
  return (
    <div className="vz-migration" data-state={status.state}>
      <p role="status">{stateSentence(status.state)}</p>
      {status.summary.notice && <Report status={status} onDismiss={() => void act("dismiss")} />}
      {status.items.length > 0 && <Items status={status} />}
      <div className="vz-row">
        <button type="button" className="vz-button" disabled={!status.canRetry} onClick={() => void act("retry")}>
          Retry
        </button>
      </div>
      {actionFailure && (
        <p className="vz-error" role="alert">
          {actionFailure.message}
        </p>
      )}
      {note && <Scratchpad note={note} />}
    </div>
  );
}

function Report({ status, onDismiss }: { status: MigrationStatus; onDismiss(): void }) {
  const { summary } = status;
  return (
    <section className="vz-migration-report" aria-label="What carried over from the Mac app">
      {summary.carriedItems.length > 0 && <p>Carried over: {summary.carriedItems.map(itemLabel).join(", ")}.</p>}
      {summary.attentionItems.length > 0 && <p>Needs a look: {summary.attentionItems.map(itemLabel).join(", ")}.</p>}
      {summary.gaps.length > 0 && (
        <ul aria-label="Left behind">
          {summary.gaps.map((gap) => (
            <li key={gap.reason}>
              {words(gap.reason)}: {count(gap.count)}
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="vz-button" onClick={onDismiss}>
        Dismiss
      </button>
    </section>
  );
}

function Items({ status }: { status: MigrationStatus }) {
  return (
    <ul className="vz-migration-items" aria-label="Mac app items">
      {status.items.map((row) => (
        <li key={row.item} data-status={row.status}>
          <span className="vz-migration-item">{itemLabel(row.item)}</span> <span>{statusLabel(row.status)}</span>
          {row.migrated > 0 && <span className="vz-hint"> · {count(row.migrated)} copied</span>}
          {row.skipped > 0 && <span className="vz-hint"> · {count(row.skipped)} left out</span>}
          {row.reasons.length > 0 && (
            <span className="vz-hint"> · {row.reasons.map((reason) => `${words(reason.reason)} (${count(reason.count)})`).join(", ")}</span>
          )}
        </li>
      ))}
    </ul>
  );
}

// The note with its bold, italic and underlined stretches; positions count
// UTF-16 code units, as a JavaScript string does.
function Scratchpad({ note }: { note: StagedNote }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  const pieces: ReactNode[] = [];
  let at = 0;
  note.runs.forEach((run, index) => {
    if (run.location > at) pieces.push(note.text.slice(at, run.location));
    let piece: ReactNode = note.text.slice(run.location, run.location + run.length);
    if (run.bold) piece = <strong>{piece}</strong>;
    if (run.italic) piece = <em>{piece}</em>;
    if (run.underline) piece = <u>{piece}</u>;
    pieces.push(<span key={index}>{piece}</span>);
    at = run.location + run.length;
  });
  if (at < note.text.length) pieces.push(note.text.slice(at));
  return (
    <section className="vz-migration-scratchpad" aria-label="Scratchpad note from the Mac app">
      <p>The Mac app's scratchpad note:</p>
      <blockquote className="vz-scratchpad-text">{pieces}</blockquote>
      <button type="button" className="vz-button" onClick={() => void copyText(note.text).then(setCopied)}>
        Copy note
      </button>
      {copied === false && <span className="vz-error"> The note couldn’t be copied.</span>}
      {copied === true && <span className="vz-hint"> Copied.</span>}
    </section>
  );
}
