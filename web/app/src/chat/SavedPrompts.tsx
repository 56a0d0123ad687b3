// The composer's saved prompts: a list searched as the user types, a prompt
// put into the message, the message saved as a new prompt under a title, and
// a prompt renamed, edited or deleted. The panel sits inside the composer's
// form, so its fields take Enter themselves instead of sending the message.

import { insertAtCursor } from "../shared/insert_at_cursor";
import { type KeyboardEvent, memo, useCallback, useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { useEscapeCloses } from "../shared/dialog_keys";
import { useOneAtATime } from "../shared/one_at_a_time";
import { useRows } from "../shared/virtual_rows";
import { type PromptDraft, type PromptLibrary, type PromptLibraryCommands, type SavedPrompt, isStaleRevision } from "./saved_prompts";

// How long typing pauses before the search is sent.
export const kSearchDelayMs = 150;

interface Props {
  library: PromptLibraryCommands;
  // The composer's text, for saving as a prompt.
  text: string;
  onInsert(content: string): void;
}

// The panel takes the focus when it opens (its search); Escape closes it
// and gives the focus back to its button.
export function SavedPrompts({ library, text, onInsert }: Props) {
  const [open, setOpen] = useState(false);
  const toggle = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => {
    setOpen(false);
    toggle.current?.focus();
  }, []);
  return (
    <>
      <button ref={toggle} type="button" className="vz-chat-prompts-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        Saved prompts
      </button>
      {open ? <PromptsPanel library={library} text={text} onInsert={onInsert} onClose={close} /> : null}
    </>
  );
}

function PromptsPanel({ library, text, onInsert, onClose }: Props & { onClose(): void }) {
  const { shown, query, search, reload } = usePromptSearch(library);
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const { busy, run } = useOneAtATime();
  const panel = useRef<HTMLDivElement>(null);
  useEscapeCloses(panel, onClose);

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
    <div ref={panel} className="vz-chat-prompts" role="dialog" aria-label="Saved prompts">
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
      {editing !== null ? <PromptEditor key={editing.id} editing={editing} busy={busy} onSave={save} onClose={() => setEditing(null)} /> : null}
      {shown.state === "ready" ? (
        <PromptList prompts={shown.library.prompts} readOnly={readOnly} busy={busy} onInsert={onInsert} onEdit={setEditing} onDelete={remove} />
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
  onEdit(editing: Editing): void;
  onDelete(id: string): Promise<boolean>;
}

// Rows of one height, so that a long list draws only the rows in sight.
const kRowPx = 40;

// Kept apart so that a keystroke in the search draws only the field: the
// rows are drawn again when the list's answer comes.
const PromptList = memo(function PromptList({ prompts, ...actions }: ListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const shown = useRows(prompts.length, scroller, kRowPx, 8);
  if (prompts.length === 0) return <p className="vz-empty">No saved prompts.</p>;
  return (
    <div className="vz-chat-prompts-scroller" ref={scroller}>
      <ul className="vz-list vz-chat-prompts-list" aria-label="Saved prompt list" style={{ height: shown.height, position: "relative" }}>
        {shown.rows.map(({ index, top }) => (
          <PromptRow key={prompts[index]!.id} prompt={prompts[index]!} top={top} {...actions} />
        ))}
      </ul>
    </div>
  );
});

// A prompt being renamed (its title) or edited (its title and text).
type Editing = { id: string; kind: "rename" | "edit"; title: string; content: string };

interface EditorProps {
  editing: Editing;
  busy: boolean;
  onSave(draft: PromptDraft): Promise<boolean>;
  onClose(): void;
}

function PromptEditor({ editing, busy, onSave, onClose }: EditorProps) {
  const [draft, setDraft] = useState(editing);
  const save = () => void onSave({ id: draft.id, title: draft.title, content: draft.content }).then((done) => done && onClose());
  return (
    <div className="vz-chat-prompts-editor" role="group" aria-label={editing.kind === "rename" ? `Rename ${editing.title}` : `Edit ${editing.title}`}>
      <input type="text" aria-label="Prompt title" value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} onKeyDown={enterDoes(save)} />
      {draft.kind === "edit" ? (
        <textarea aria-label="Prompt text" value={draft.content} onChange={(e) => setDraft({ ...draft, content: e.target.value })} />
      ) : null}
      <span className="vz-row">
        <button type="button" className="vz-button" disabled={busy} onClick={save}>
          Save
        </button>
        <button type="button" className="vz-button" onClick={onClose}>
          Cancel
        </button>
      </span>
    </div>
  );
}

type RowProps = Omit<ListProps, "prompts"> & { prompt: SavedPrompt; top: number };

// Each answer brings new copies of the prompts: a row whose prompt reads
// the same is not drawn again (typing a search narrows the list in steps).
const PromptRow = memo(PromptRowOf, (before, after) => {
  const [a, b] = [before.prompt, after.prompt];
  const same = a.id === b.id && a.title === b.title && a.content === b.content && a.updatedAtUnixMs === b.updatedAtUnixMs;
  return same && (["top", "readOnly", "busy", "onInsert", "onEdit", "onDelete"] as const).every((key) => before[key] === after[key]);
});

function PromptRowOf({ prompt, top, readOnly, busy, onInsert, onEdit, onDelete }: RowProps) {
  const [deleting, setDeleting] = useState(false);
  const edit = (kind: Editing["kind"]) => onEdit({ id: prompt.id, kind, title: prompt.title, content: prompt.content });
  const style = { position: "absolute", top: 0, left: 0, right: 0, height: kRowPx, transform: `translateY(${top}px)` } as const;
  return (
    <li className="vz-list-row" data-prompt-id={prompt.id} style={style}>
      <span className="vz-list-name">{prompt.title}</span>
      <span className="vz-list-detail">{firstLine(prompt.content)}</span>
      <button type="button" className="vz-button" onClick={() => onInsert(prompt.content)}>
        Insert
      </button>
      {readOnly ? null : deleting ? (
        <>
          <button type="button" className="vz-button vz-danger" disabled={busy} onClick={() => void onDelete(prompt.id).then((done) => done || setDeleting(false))}>
            Delete this prompt
          </button>
          <button type="button" className="vz-button" onClick={() => setDeleting(false)}>
            Keep
          </button>
        </>
      ) : (
        <>
          <button type="button" className="vz-button" disabled={busy} onClick={() => edit("rename")}>
            Rename
          </button>
          <button type="button" className="vz-button" disabled={busy} onClick={() => edit("edit")}>
            Edit
          </button>
          <button type="button" className="vz-button" disabled={busy} onClick={() => setDeleting(true)}>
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
  field?.focus();
  return insertAtCursor(field, text, content).value;
}
