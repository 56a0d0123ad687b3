// What Tavren remembers: its two memories with how full each is, an entry
// remembered, replaced or forgotten, everything forgotten after a
// confirmation, its folder shown in the file manager, and the call journal.

import { useState } from "react";

import type { Outcome } from "../bridge/failure";
import { useOneAtATime } from "../shared/one_at_a_time";
import type { JournalEntry, MemoryTarget, MemoryView, PersonaCommands } from "./persona";

interface Props {
  commands: PersonaCommands;
  view: MemoryView;
  onView(view: MemoryView): void;
  onForgotAll(): void;
}

const kMemories: readonly [MemoryTarget, string][] = [
  ["builder", "What Tavren knows about you"],
  ["notes", "Tavren's own notes"],
];

export function PersonaMemory({ commands, view, onView, onForgotAll }: Props) {
  const [failure, setFailure] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { busy, run } = useOneAtATime();

  // Runs one memory command; a view in its answer replaces the shown one.
  const act = (action: () => Promise<Outcome<MemoryView | null>>) =>
    run(async () => {
      const outcome = await action();
      setFailure(outcome.ok ? null : outcome.failure.message);
      if (outcome.ok && outcome.value !== null) onView(outcome.value);
      return outcome.ok;
    }).then((done) => done === true);

  return (
    <div className="vz-persona-memory" aria-busy={busy}>
      {view.problem ? (
        <p className="vz-error" data-problem="">
          {view.problem}
        </p>
      ) : null}
      {kMemories.map(([target, title]) => (
        <MemoryFile key={target} target={target} title={title} file={view[target]} busy={busy} commands={commands} act={act} />
      ))}
      <div className="vz-row">
        <button type="button" className="vz-button" disabled={busy} onClick={() => void act(() => commands.reveal())}>
          Open folder
        </button>
        <button type="button" className="vz-button vz-danger" disabled={busy} onClick={() => setConfirming(true)}>
          Forget everything
        </button>
      </div>
      {confirming ? (
        <ForgetEverything
          busy={busy}
          onKeep={() => setConfirming(false)}
          onForget={() =>
            void act(() => commands.forgetEverything()).then((done) => {
              if (!done) return;
              setConfirming(false);
              onForgotAll();
            })
          }
        />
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
  busy: boolean;
  commands: PersonaCommands;
  act(action: () => Promise<Outcome<MemoryView | null>>): Promise<boolean>;
}

function MemoryFile({ target, title, file, busy, commands, act }: FileProps) {
  const [text, setText] = useState("");
  const over = file.used > file.limit;
  return (
    <section className="vz-persona-file" aria-label={title} data-target={target}>
      <h3 className="vz-subtitle">{title}</h3>
      <p className={over ? "vz-error" : "vz-hint"} data-used={file.used} data-limit={file.limit}>
        {`${file.used} of ${file.limit} characters used`}
      </p>
      {file.entries.length === 0 ? <p className="vz-empty">Nothing yet.</p> : null}
      <ul className="vz-list" aria-label={`${title}: entries`}>
        {file.entries.map((entry, index) => (
          <Entry key={`${index}:${entry}`} target={target} entry={entry} busy={busy} commands={commands} act={act} />
        ))}
      </ul>
      <form
        className="vz-row"
        onSubmit={(event) => {
          event.preventDefault();
          void act(() => commands.remember(target, text)).then((done) => done && setText(""));
        }}
      >
        <input type="text" aria-label={`Remember in ${title}`} value={text} onChange={(event) => setText(event.target.value)} />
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
  busy: boolean;
  commands: PersonaCommands;
  act: FileProps["act"];
}

// One entry, with its text replaced in place or the entry forgotten.
function Entry({ target, entry, busy, commands, act }: EntryProps) {
  const [editing, setEditing] = useState<string | null>(null);
  if (editing === null) {
    return (
      <li className="vz-list-row">
        <span className="vz-list-name">{entry}</span>
        <button type="button" className="vz-button" disabled={busy} onClick={() => setEditing(entry)}>
          Replace
        </button>
        <button type="button" className="vz-button" disabled={busy} onClick={() => void act(() => commands.forget(target, entry))}>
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
          void act(() => commands.replace(target, entry, editing)).then((done) => done && setEditing(null));
        }}
      >
        <input type="text" aria-label="New text" value={editing} onChange={(event) => setEditing(event.target.value)} />
        <button type="submit" className="vz-button" disabled={busy}>
          Save
        </button>
        <button type="button" className="vz-button" onClick={() => setEditing(null)}>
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
