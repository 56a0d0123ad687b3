// One opened file: text in a plain editor with its encoding, line ending and
// a read-only mark when it cannot be saved, or an image or PDF document
// previewed. A save names the revision the edit started from; when the file
// changed on disk meanwhile the user's text stays, and the pane offers to
// compare it with the file, then to keep the user's text (saved over the
// file as the comparison showed it) or to load the file again. Neither
// throws the user's text or the file's away without asking.

import { useEffect, useRef, useState } from "react";

import type { FileSpot } from "../shell/file_links";
import type { Drafts } from "./drafts";
import { type EntryRef, type FilesCommands, type Preview, type TextView, kConflictCode, previewedByName } from "./files_api";
import { encodeBase64 } from "../shared/base64";
import { Question } from "../shared/Question";
import { workTreeTouched } from "../shell/work_tree_signals";

export interface Opened {
  ref: EntryRef;
  path: string[];
  // Where the text opens, when a link said.
  at?: FileSpot;
}

type Shown =
  | { kind: "loading" }
  | { kind: "failure"; message: string }
  | { kind: "preview"; preview: Preview }
  | { kind: "text"; view: TextView; text: string; base: string; stale: boolean };

interface Props {
  commands: FilesCommands;
  drafts: Drafts;
  opened: Opened;
}

export function FileView({ commands, drafts, opened }: Props) {
  const [shown, setShown] = useState<Shown>({ kind: "loading" });
  const [status, setStatus] = useState<Status>(null);
  // The file as Compare read it from disk.
  const [disk, setDisk] = useState<TextView | null>(null);
  const [asking, setAsking] = useState<Asking>(null);
  const [saving, setSaving] = useState(false);
  const name = opened.path[opened.path.length - 1] ?? "";
  const area = useRef<HTMLTextAreaElement>(null);
  const read = shown.kind === "text";

  useEffect(() => {
    if (read && area.current !== null && opened.at?.line !== undefined) showLine(area.current, opened.at.line, opened.at.column);
  }, [read, opened]);

  useEffect(() => {
    let current = true;
    setShown({ kind: "loading" });
    setStatus(null);
    setDisk(null);
    setAsking(null);
    void openFile(commands, drafts, opened).then((next) => current && setShown(next));
    return () => {
      current = false;
    };
  }, [commands, drafts, opened]);

  if (shown.kind === "loading") return <p className="vz-loading">Opening {name}…</p>;
  if (shown.kind === "failure") return <p className="vz-files-failure" role="alert">{shown.message}</p>;
  if (shown.kind === "preview") return <PreviewView name={name} preview={shown.preview} />;

  const { edit, reload, compare, save, keepMine } = textActions({ commands, drafts, opened, shown, disk, saving, setSaving, setShown, setStatus, setDisk });
  const unsaved = shown.text !== shown.view.text || shown.base !== shown.view.revision;
  const editable = shown.view.editable;
  const answer = () => {
    const question = asking;
    setAsking(null);
    if (question === "reload") void reload();
    if (question === "keepMine") void keepMine();
  };

  return (
    <section className="vz-files-editor" aria-label={name} data-unsaved={unsaved ? "" : undefined}>
      <FileBar path={opened.path} view={shown.view} unsaved={unsaved} saving={saving} onSave={() => void save()} />
      <FileStatus
        stale={shown.stale}
        status={status}
        compared={disk !== null && editable}
        saving={saving}
        onCompare={() => void compare()}
        onReload={() => (unsaved ? setAsking("reload") : void reload())}
        onKeepMine={() => setAsking("keepMine")}
      />
      {asking !== null ? <FileQuestion asking={asking} name={name} onAnswer={answer} onCancel={() => setAsking(null)} /> : null}
      <div className="vz-files-texts">
        <textarea
          ref={area}
          className="vz-files-text"
          aria-label={`Text of ${name}`}
          spellCheck={false}
          readOnly={!editable}
          value={shown.text}
          onChange={(event) => edit(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "s" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              if (editable && unsaved) void save();
            }
          }}
        />
        {disk !== null ? <textarea className="vz-files-text" aria-label={`On disk: ${name}`} readOnly value={disk.text} /> : null}
      </div>
    </section>
  );
}

type Text = Extract<Shown, { kind: "text" }>;
type Status = { message: string; conflict: boolean } | null;
type Asking = "reload" | "keepMine" | null;

// Reload drops the user's unsaved text; Keep mine writes over what another
// program wrote: each asks first.
function FileQuestion({ asking, name, onAnswer, onCancel }: { asking: NonNullable<Asking>; name: string; onAnswer(): void; onCancel(): void }) {
  return asking === "reload" ? (
    <Question label="Reload the file" className="vz-files-question" answer="Reload" action="confirmReload" danger onAnswer={onAnswer} onCancel={onCancel}>
      Reload {name} from disk? Your unsaved edits will be lost.
    </Question>
  ) : (
    <Question label="Keep your text" className="vz-files-question" answer="Save mine" action="confirmKeepMine" danger onAnswer={onAnswer} onCancel={onCancel}>
      Save your text over {name} as it is on disk now? The changes made to it on disk will be lost.
    </Question>
  );
}

interface TextState {
  commands: FilesCommands;
  drafts: Drafts;
  opened: Opened;
  shown: Text;
  disk: TextView | null;
  saving: boolean;
  setSaving(saving: boolean): void;
  setShown(shown: Shown): void;
  setStatus(status: Status): void;
  setDisk(disk: TextView | null): void;
}

// What the user does to the text: edit it (kept as a draft until it matches
// the file), load the file again, compare with it, save it, or keep it over
// the file as compared.
function textActions({ commands, drafts, opened, shown, disk, saving, setSaving, setShown, setStatus, setDisk }: TextState) {
  const edit = (text: string) => {
    setShown({ ...shown, text });
    if (text === shown.view.text && shown.base === shown.view.revision) drafts.drop(opened.path);
    else drafts.keep(opened.path, text, shown.base);
  };
  const reload = async () => {
    const outcome = await commands.readText(opened.ref);
    if (!outcome.ok) return setStatus({ message: outcome.failure.message, conflict: false });
    drafts.drop(opened.path);
    setDisk(null);
    setStatus(null);
    setShown({ kind: "text", view: outcome.value, text: outcome.value.text, base: outcome.value.revision, stale: false });
  };
  const compare = async () => {
    const outcome = await commands.readText(opened.ref);
    if (outcome.ok) setDisk(outcome.value);
    else setStatus({ message: outcome.failure.message, conflict: false });
  };
  // The user's text, saved against the revision `base`.
  const saveAgainst = async (base: string) => {
    if (saving) return;
    setSaving(true);
    const outcome = await commands.save(opened.ref, base, shown.text);
    setSaving(false);
    if (!outcome.ok) {
      const conflict = outcome.failure.kind === "error" && outcome.failure.code === kConflictCode;
      setStatus({ message: outcome.failure.message, conflict });
      // The file changed again since it was compared: compare anew.
      if (conflict && disk !== null) await compare();
      return;
    }
    drafts.drop(opened.path);
    setStatus(null);
    setDisk(null);
    setShown({ kind: "text", view: outcome.value, text: outcome.value.text, base: outcome.value.revision, stale: false });
    workTreeTouched(commands.workspaceId);
  };
  const save = () => saveAgainst(shown.base);
  // Saved over the file as Compare showed it: a file changed again since is
  // refused once more.
  const keepMine = () => (disk === null ? Promise.resolve() : saveAgainst(disk.revision));
  return { edit, reload, compare, save, keepMine };
}

interface BarProps {
  path: string[];
  view: TextView;
  unsaved: boolean;
  saving: boolean;
  onSave(): void;
}

function FileBar({ path, view, unsaved, saving, onSave }: BarProps) {
  const editable = view.editable;
  return (
    <div className="vz-files-bar">
      <span className="vz-files-title">{path.join("/")}</span>
      <span className="vz-files-facts">
        {view.encoding} · {view.lineEnding}
        {editable ? "" : " · Read-only"}
      </span>
      {unsaved ? <span className="vz-files-unsaved">Unsaved</span> : null}
      <button type="button" className="vz-button" data-action="saveFile" disabled={!editable || saving || !unsaved} onClick={onSave}>
        {saving ? "Saving…" : "Save"}
      </button>
    </div>
  );
}

interface StatusProps {
  stale: boolean;
  status: Status;
  // The file on disk is shown beside the text: the user's text can be kept.
  compared: boolean;
  saving: boolean;
  onCompare(): void;
  onReload(): void;
  onKeepMine(): void;
}

// A draft older than the file, or a save refused because the file changed,
// offers Compare and Reload, and once compared Keep mine; another failure is
// only said.
function FileStatus({ stale, status, compared, saving, onCompare, onReload, onKeepMine }: StatusProps) {
  if (stale || status?.conflict) {
    return (
      <div className="vz-files-conflict" role="alert">
        <p>{status?.message ?? "The file changed on disk since this draft was made. Your draft is kept."}</p>
        <button type="button" className="vz-button" data-action="compare" onClick={onCompare}>
          Compare
        </button>
        {compared ? (
          <button type="button" className="vz-button" data-action="keepMine" disabled={saving} onClick={onKeepMine}>
            Keep mine
          </button>
        ) : null}
        <button type="button" className="vz-button" data-action="reload" onClick={onReload}>
          Reload
        </button>
      </div>
    );
  }
  if (status === null) return null;
  return (
    <p className="vz-files-failure" role="alert">
      {status.message}
    </p>
  );
}

// Puts the caret at `line` (and `column`, both from 1, kept within the
// text) and scrolls that line to the middle of the view. The text does not
// wrap, so every line is one row.
function showLine(area: HTMLTextAreaElement, line: number, column = 1) {
  const lines = area.value.split("\n");
  const row = Math.min(line, lines.length) - 1;
  let at = 0;
  for (let i = 0; i < row; i++) at += lines[i]!.length + 1;
  at += Math.min(column - 1, lines[row]!.length);
  area.focus({ preventScroll: true });
  area.setSelectionRange(at, at);
  const style = getComputedStyle(area);
  const rowPx = (area.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / lines.length;
  area.scrollTop = Math.max(0, row * rowPx - area.clientHeight / 2);
}

async function openFile(commands: FilesCommands, drafts: Drafts, opened: Opened): Promise<Shown> {
  const name = opened.path[opened.path.length - 1] ?? "";
  if (previewedByName(name)) {
    const preview = await commands.preview(opened.ref);
    return preview.ok ? { kind: "preview", preview: preview.value } : { kind: "failure", message: preview.failure.message };
  }
  const outcome = await commands.readText(opened.ref);
  if (!outcome.ok) {
    if (outcome.failure.kind === "error" && outcome.failure.code === "files_binary" && !previewedByName(name)) {
      const preview = await commands.preview(opened.ref);
      if (preview.ok) return { kind: "preview", preview: preview.value };
    }
    return { kind: "failure", message: outcome.failure.message };
  }
  const view = outcome.value;
  const draft = drafts.draftOf(opened.path);
  if (draft?.draftText === undefined || draft.baselineRevision === undefined) {
    return { kind: "text", view, text: view.text, base: view.revision, stale: false };
  }
  return { kind: "text", view, text: draft.draftText, base: draft.baselineRevision, stale: draft.baselineRevision !== view.revision };
}

function PreviewView({ name, preview }: { name: string; preview: Preview }) {
  const pdf = preview.mime === "application/pdf";
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!pdf) return;
    const made = URL.createObjectURL(new Blob([preview.bytes as BlobPart], { type: preview.mime }));
    setUrl(made);
    return () => URL.revokeObjectURL(made);
  }, [pdf, preview]);
  return (
    <section className="vz-files-preview" aria-label={name}>
      {pdf ? (
        url !== null ? <iframe title={name} sandbox="" src={url} /> : null
      ) : (
        <img alt={name} src={`data:${preview.mime};base64,${encodeBase64(preview.bytes)}`} />
      )}
    </section>
  );
}
