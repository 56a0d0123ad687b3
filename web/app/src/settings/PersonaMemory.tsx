// What Tavren remembers: its two memories with how full each is, an entry
// remembered, replaced or forgotten, everything forgotten after a
// confirmation, its folder shown in the file manager, and the call journal.

import type { Dispatch } from "../shared/screen_machine";
import type { JournalEntry, MemoryTarget, MemoryView } from "./persona";
import { type PersonaEvent, type PersonaState, entryKey } from "./persona_reducer";

interface Props {
  state: PersonaState;
  dispatch: Dispatch<PersonaEvent>;
  view: MemoryView;
}

const kMemories: readonly [MemoryTarget, string][] = [
  ["builder", "What Tavren knows about you"],
  ["notes", "Tavren's own notes"],
];

export function PersonaMemory({ state, dispatch, view }: Props) {
  const { memoryBusy: busy, memoryFailure: failure, confirmingForget } = state;
  return (
    <div className="vz-persona-memory" aria-busy={busy}>
      {view.problem ? (
        <p className="vz-error" data-problem="">
          {view.problem}
        </p>
      ) : null}
      {kMemories.map(([target, title]) => (
        <MemoryFile key={target} target={target} title={title} file={view[target]} state={state} dispatch={dispatch} />
      ))}
      <div className="vz-row">
        <button type="button" className="vz-button" disabled={busy} onClick={() => dispatch({ kind: "reveal" })}>
          Open folder
        </button>
        <button type="button" className="vz-button vz-danger" disabled={busy} onClick={() => dispatch({ kind: "confirmForget", shown: true })}>
          Forget everything
        </button>
      </div>
      {confirmingForget ? (
        <ForgetEverything busy={busy} onKeep={() => dispatch({ kind: "confirmForget", shown: false })} onForget={() => dispatch({ kind: "forgetEverything" })} />
      ) : null}
      {failure !== null ? (
        <p className="vz-error" role="alert">
          {failure}
        </p>
      ) : null}
      <Journal entries={view.journal} />
    </div>
  );
}

interface FileProps {
  target: MemoryTarget;
  title: string;
  file: MemoryView["builder"];
  state: PersonaState;
  dispatch: Dispatch<PersonaEvent>;
}

function MemoryFile({ target, title, file, state, dispatch }: FileProps) {
  const busy = state.memoryBusy;
  const over = file.used > file.limit;
  return (
    <section className="vz-persona-file" aria-label={title} data-target={target}>
      <h3 className="vz-subtitle">{title}</h3>
      <p className={over ? "vz-error" : "vz-hint"} data-used={file.used} data-limit={file.limit}>
        {`${file.used} of ${file.limit} characters used`}
      </p>
      {file.entries.length === 0 ? <p className="vz-empty">Nothing yet.</p> : null}
      <ul className="vz-list" aria-label={`${title}: entries`}>
        {file.entries.map((entry, index) => {
          const key = entryKey(target, index, entry);
          return <Entry key={key} target={target} entry={entry} place={key} editing={state.replacing[key] ?? null} busy={busy} dispatch={dispatch} />;
        })}
      </ul>
      <form
        className="vz-row"
        onSubmit={(event) => {
          event.preventDefault();
          dispatch({ kind: "remember", target });
        }}
      >
        <input
          type="text"
          aria-label={`Remember in ${title}`}
          value={state.remembering[target]}
          onChange={(event) => dispatch({ kind: "typeRemember", target, text: event.target.value })}
        />
        <button type="submit" className="vz-button" disabled={busy}>
          Remember
        </button>
      </form>
    </section>
  );
}

interface EntryProps {
  target: MemoryTarget;
  entry: string;
  place: string;
  // The new text while the entry is being replaced.
  editing: string | null;
  busy: boolean;
  dispatch: Dispatch<PersonaEvent>;
}

// One entry, with its text replaced in place or the entry forgotten.
function Entry({ target, entry, place, editing, busy, dispatch }: EntryProps) {
  if (editing === null) {
    return (
      <li className="vz-list-row">
        <span className="vz-list-name">{entry}</span>
        <button type="button" className="vz-button" disabled={busy} onClick={() => dispatch({ kind: "startReplace", key: place, entry })}>
          Replace
        </button>
        <button type="button" className="vz-button" disabled={busy} onClick={() => dispatch({ kind: "forget", target, entry })}>
          Forget
        </button>
      </li>
    );
  }
  return (
    <li className="vz-list-row">
      <form
        className="vz-row"
        onSubmit={(event) => {
          event.preventDefault();
          dispatch({ kind: "replace", target, key: place, entry });
        }}
      >
        <input type="text" aria-label="New text" value={editing} onChange={(event) => dispatch({ kind: "typeReplace", key: place, text: event.target.value })} />
        <button type="submit" className="vz-button" disabled={busy}>
          Save
        </button>
        <button type="button" className="vz-button" onClick={() => dispatch({ kind: "cancelReplace", key: place })}>
          Cancel
        </button>
      </form>
    </li>
  );
}

function ForgetEverything({ busy, onForget, onKeep }: { busy: boolean; onForget(): void; onKeep(): void }) {
  return (
    <div className="vz-account-confirm" role="alertdialog" aria-label="Forget everything?">
      <p>Tavren forgets everything it knows about you, all of its own notes and its call journal. This cannot be undone.</p>
      <span className="vz-row">
        <button type="button" className="vz-button vz-danger" disabled={busy} onClick={onForget}>
          Forget everything now
        </button>
        <button type="button" className="vz-button" onClick={onKeep}>
          Keep memory
        </button>
      </span>
    </div>
  );
}

function Journal({ entries }: { entries: readonly JournalEntry[] }) {
  // The core keeps the last 20 calls, oldest first; the newest is shown first.
  const newest = [...entries].reverse();
  return (
    <section className="vz-persona-journal" aria-label="Call journal">
      <h3 className="vz-subtitle">Call journal</h3>
      {newest.length === 0 ? <p className="vz-empty">No calls recorded.</p> : null}
      <ul className="vz-list">
        {newest.map((entry) => (
          <li key={entry.id} className="vz-list-row">
            <span className="vz-list-name">{entry.summary}</span>
            <span className="vz-list-detail">{journalDetail(entry)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function journalDetail(entry: JournalEntry): string {
  const parts = [entry.endedAt, entry.workspace, `${entry.builderTurns} ${entry.builderTurns === 1 ? "turn" : "turns"}`];
  if (entry.tools.length > 0) parts.push(`tools: ${entry.tools.join(", ")}`);
  return parts.filter((part) => part !== undefined && part !== "").join(" · ");
}
