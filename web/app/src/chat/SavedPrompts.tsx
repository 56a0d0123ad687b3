// The composer's saved prompts: a list searched as the user types, a prompt
// put into the message, the message saved as a new prompt under a title, and
// a prompt renamed, edited or deleted. The panel sits inside the composer's
// form, so its fields take Enter themselves instead of sending the message.

import { type KeyboardEvent, memo, useCallback, useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { useOneAtATime } from "../shared/one_at_a_time";
import { type PromptDraft, type PromptLibrary, type PromptLibraryCommands, type SavedPrompt, isStaleRevision } from "./saved_prompts";

// How long typing pauses before the search is sent.
export const kSearchDelayMs = 150;

interface Props {
  library: PromptLibraryCommands;
  // The composer's text, for saving as a prompt.
  text: string;
  onInsert(content: string): void;
}

export function SavedPrompts({ library, text, onInsert }: Props) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="vz-chat-prompts-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        Saved prompts
      </button>
      {open ? <PromptsPanel library={library} text={text} onInsert={onInsert} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

function PromptsPanel({ library, text, onInsert, onClose }: Props & { onClose(): void }) {
  const { shown, query, search, reload } = usePromptSearch(library);
  const [notice, setNotice] = useState<string | null>(null);
  const { busy, run } = useOneAtATime();

  // Saves or deletes against the revision last seen. A library that changed
  // meanwhile is read again and the user told so; nothing typed is lost.
  const change = useCallback(
    (send: (revision: number) => ReturnType<PromptLibraryCommands["list"]>) =>
      run(async () => {
        const revision = shown.state === "ready" ? shown.library.revision : 0;
        const outcome = await send(revision);
        if (outcome.ok) setNotice(null);
        else setNotice(isStaleRevision(outcome.failure) ? `${outcome.failure.message} The list was reloaded.` : outcome.failure.message);
        if (outcome.ok || isStaleRevision(outcome.failure)) await reload();
        return outcome.ok;
      }).then((done) => done === true),
    [run, shown, reload],
  );
  const save = useCallback((draft: PromptDraft) => change((revision) => library.save(draft, revision)), [change, library]);
  const remove = useCallback((id: string) => change((revision) => library.remove(id, revision)), [change, library]);

  const readOnly = shown.state === "ready" && shown.library.readOnly;
  return (
    <div className="vz-chat-prompts" role="dialog" aria-label="Saved prompts" onKeyDown={(event) => event.key === "Escape" && onClose()}>
      <input
        type="search"
        aria-label="Search saved prompts"
        placeholder="Search saved prompts"
        value={query}
        onChange={(event) => search(event.target.value)}
        onKeyDown={swallowEnter}
      />
      {shown.state === "failed" ? <p className="vz-chat-failure">{shown.failure.message}</p> : null}
      {readOnly ? <p className="vz-hint">{shown.library.recoveryMessage ?? "Saved prompts are read-only."}</p> : null}
      {shown.state === "ready" ? (
        <PromptList prompts={shown.library.prompts} readOnly={readOnly} busy={busy} onInsert={onInsert} onSave={save} onDelete={remove} />
      ) : null}
      {!readOnly && shown.state === "ready" ? <SaveAsPrompt text={text} busy={busy} onSave={save} /> : null}
      {notice !== null ? (
        <p className="vz-chat-failure" role="alert">
          {notice}
        </p>
      ) : null}
    </div>
  );
}

type Shown = { state: "loading" } | { state: "ready"; library: PromptLibrary } | { state: "failed"; failure: Failure };

// The list for the query: read at once when the panel opens, then again a
// moment after the user stops typing. An answer to an older query that
// comes after a newer one's is dropped.
function usePromptSearch(library: PromptLibraryCommands) {
  const [query, setQuery] = useState("");
  const [shown, setShown] = useState<Shown>({ state: "loading" });
  const latest = useRef({ query: "", ticket: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const reload = useCallback(async () => {
    const ticket = ++latest.current.ticket;
    const outcome = await library.list(latest.current.query);
    if (ticket !== latest.current.ticket) return;
    setShown(outcome.ok ? { state: "ready", library: outcome.value } : { state: "failed", failure: outcome.failure });
  }, [library]);

  useEffect(() => {
    void reload();
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [reload]);

  const search = (next: string) => {
    setQuery(next);
    latest.current.query = next;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void reload();
    }, kSearchDelayMs);
  };
  return { shown, query, search, reload };
}

function swallowEnter(event: KeyboardEvent) {
  if (event.key === "Enter") event.preventDefault();
}

// Enter in a field of the panel does what its button does.
function enterDoes(action: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    action();
  };
}

function SaveAsPrompt({ text, busy, onSave }: { text: string; busy: boolean; onSave(draft: PromptDraft): Promise<boolean> }) {
  const [title, setTitle] = useState<string | null>(null);
  const empty = text.trim() === "";
  if (title === null) {
    return (
      <button type="button" className="vz-button" disabled={empty} onClick={() => setTitle("")}>
        Save message as prompt
      </button>
    );
  }
  const save = () => void onSave({ title, content: text }).then((done) => done && setTitle(null));
  return (
    <div className="vz-row vz-chat-prompts-new">
      <input type="text" aria-label="Prompt title" value={title} onChange={(event) => setTitle(event.target.value)} onKeyDown={enterDoes(save)} />
      <button type="button" className="vz-button" disabled={busy || empty} onClick={save}>
        Save prompt
      </button>
      <button type="button" className="vz-button" onClick={() => setTitle(null)}>
        Cancel
      </button>
    </div>
  );
}

interface ListProps {
  prompts: readonly SavedPrompt[];
  readOnly: boolean;
  busy: boolean;
  onInsert(content: string): void;
  onSave(draft: PromptDraft): Promise<boolean>;
  onDelete(id: string): Promise<boolean>;
}

// Kept apart so that a keystroke in the search draws only the field: the
// rows are drawn again when the list's answer comes.
const PromptList = memo(function PromptList({ prompts, ...actions }: ListProps) {
  if (prompts.length === 0) return <p className="vz-empty">No saved prompts.</p>;
  return (
    <ul className="vz-list vz-chat-prompts-list" aria-label="Saved prompt list">
      {prompts.map((prompt) => (
        <PromptRow key={prompt.id} prompt={prompt} {...actions} />
      ))}
    </ul>
  );
});

type Editing = { kind: "rename" | "edit"; title: string; content: string } | { kind: "delete" } | null;

function PromptRow({ prompt, readOnly, busy, onInsert, onSave, onDelete }: Omit<ListProps, "prompts"> & { prompt: SavedPrompt }) {
  const [editing, setEditing] = useState<Editing>(null);
  const done = (ok: boolean) => ok && setEditing(null);
  if (editing !== null && editing.kind !== "delete") {
    const save = () => void onSave({ id: prompt.id, title: editing.title, content: editing.content }).then(done);
    return (
      <li className="vz-list-row" data-prompt-id={prompt.id}>
        <input type="text" aria-label="Prompt title" value={editing.title} onChange={(e) => setEditing({ ...editing, title: e.target.value })} onKeyDown={enterDoes(save)} />
        {editing.kind === "edit" ? (
          <textarea aria-label="Prompt text" value={editing.content} onChange={(e) => setEditing({ ...editing, content: e.target.value })} />
        ) : null}
        <button type="button" className="vz-button" disabled={busy} onClick={save}>
          Save
        </button>
        <button type="button" className="vz-button" onClick={() => setEditing(null)}>
          Cancel
        </button>
      </li>
    );
  }
  const open = (kind: "rename" | "edit") => setEditing({ kind, title: prompt.title, content: prompt.content });
  return (
    <li className="vz-list-row" data-prompt-id={prompt.id}>
      <span className="vz-list-name">{prompt.title}</span>
      <span className="vz-list-detail">{firstLine(prompt.content)}</span>
      <button type="button" className="vz-button" onClick={() => onInsert(prompt.content)}>
        Insert
      </button>
      {readOnly ? null : editing?.kind === "delete" ? (
        <>
          <button type="button" className="vz-button vz-danger" disabled={busy} onClick={() => void onDelete(prompt.id).then(done)}>
            Delete this prompt
          </button>
          <button type="button" className="vz-button" onClick={() => setEditing(null)}>
            Keep
          </button>
        </>
      ) : (
        <>
          <button type="button" className="vz-button" disabled={busy} onClick={() => open("rename")}>
            Rename
          </button>
          <button type="button" className="vz-button" disabled={busy} onClick={() => open("edit")}>
            Edit
          </button>
          <button type="button" className="vz-button" disabled={busy} onClick={() => setEditing({ kind: "delete" })}>
            Delete
          </button>
        </>
      )}
    </li>
  );
}

function firstLine(content: string): string {
  const line = content.trim().split("\n", 1)[0] ?? "";
  return line.length > 120 ? `${line.slice(0, 119)}…` : line;
}

// The text with `content` put in place of the field's selection (at its
// caret), the field focused after it.
export function insertAtCaret(field: HTMLTextAreaElement | null, text: string, content: string): string {
  const start = field?.selectionStart ?? text.length;
  const end = field?.selectionEnd ?? text.length;
  field?.focus();
  return text.slice(0, start) + content + text.slice(end);
}
