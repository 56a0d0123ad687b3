// One opened file: text in a plain editor with its encoding, line ending and
// a read-only mark when it cannot be saved, or an image or PDF document
// previewed; when its save was refused, the offer to compare it with the
// file, keep the user's text or load the file again, and the question each
// of the last two asks first. A link's file opens with the caret at its spot.

import { useEffect, useRef, useState } from "react";

import type { FilesProps } from "./FilesPane";
import type { Preview, TextView } from "./files_api";
import { type Asking, type Opened, type Status, unsaved } from "./files_reducer";
import { encodeBase64 } from "../shared/base64";
import { Question } from "../shared/Question";

export function FileView({ state, dispatch, opened }: FilesProps & { opened: Opened }) {
  const { shown, status, disk, asking, saving } = state.file;
  const name = opened.path[opened.path.length - 1] ?? "";
  const area = useRef<HTMLTextAreaElement>(null);
  const read = shown.kind === "text";

  useEffect(() => {
    if (read && area.current !== null && opened.at?.line !== undefined) showLine(area.current, opened.at.line, opened.at.column);
  }, [read, opened]);

  if (shown.kind === "loading") return <p className="vz-loading">Opening {name}…</p>;
  if (shown.kind === "failure") return <p className="vz-files-failure" role="alert">{shown.message}</p>;
  if (shown.kind === "preview") return <PreviewView name={name} preview={shown.preview} />;

  const changed = unsaved(shown);
  const editable = shown.view.editable;
  return (
    <section className="vz-files-editor" aria-label={name} data-unsaved={changed ? "" : undefined}>
      <FileBar path={opened.path} view={shown.view} unsaved={changed} saving={saving} onSave={() => dispatch({ kind: "save" })} />
      <FileStatus
        stale={shown.stale}
        status={status}
        compared={disk !== null && editable}
        saving={saving}
        onCompare={() => dispatch({ kind: "compare" })}
        onReload={() => dispatch({ kind: "reload" })}
        onKeepMine={() => dispatch({ kind: "keepMine" })}
      />
      {asking !== null ? <FileQuestion asking={asking} name={name} onAnswer={() => dispatch({ kind: "answer" })} onCancel={() => dispatch({ kind: "cancelQuestion" })} /> : null}
      <div className="vz-files-texts">
        <textarea
          ref={area}
          className="vz-files-text"
          aria-label={`Text of ${name}`}
          spellCheck={false}
          readOnly={!editable}
          value={shown.text}
          onChange={(event) => dispatch({ kind: "edit", text: event.target.value })}
          onKeyDown={(event) => {
            if (event.key === "s" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              dispatch({ kind: "save" });
            }
          }}
        />
        {disk !== null ? <textarea className="vz-files-text" aria-label={`On disk: ${name}`} readOnly value={disk.text} /> : null}
      </div>
    </section>
  );
}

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
