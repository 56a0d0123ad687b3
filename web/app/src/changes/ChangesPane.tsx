// A workspace's changes beside its terminals: the branch and how far it is
// ahead of and behind its upstream, the changed files to select, stage,
// unstage or discard, the diff of the file picked, the commit box, pull and
// push, and the workspace's lanes. Whether the pane is open is the page's
// own state; the saved pane layout knows nothing of it.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import {
  type ChangedFile,
  type ChangesCommands,
  type FileDiff,
  type Groups,
  groupsOf,
  kMaxPaths,
  mayHoldConflictMarkers,
  mergeSentence,
  workspacePath,
} from "./changes_api";
import { CommitBox } from "./CommitBox";
import { DiffView } from "./DiffView";
import { FileList, type Group, rowKey } from "./FileList";
import { LanesPanel } from "./LanesPanel";
import { FailureBeside, Progress } from "./StatusLines";
import "./changes.css";
import { useEscapeCloses } from "../shared/dialog_keys";
import { measureToPaint } from "../shared/paint_mark";
import { Question } from "../shared/Question";
import { type ChangesState, kPaintMeasure, useChanges } from "./use_changes";

interface Props {
  client: CommandClient;
  workspaceId: string;
  onClose(): void;
  // A lane was made or removed: the rail reads its list again.
  onWorkspacesChanged(): void;
}

export function ChangesPane({ client, workspaceId, onClose, onWorkspacesChanged }: Props) {
  const changes = useChanges(client, workspaceId);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [lanes, setLanes] = useState(false);
  const { view } = changes;
  const groups = useMemo(() => (view === null ? null : groupsOf(view)), [view]);
  const shown = useDiff(changes, view);

  // A selection outlives a reply only for files the reply still lists; an
  // empty or unchanged selection stays the same set, which draws nothing again.
  useEffect(() => {
    if (groups === null) return;
    measureToPaint(kPaintMeasure);
    setSelected((old) => keptSelection(old, groups));
  }, [groups]);

  const toggle = useCallback(
    (key: string) =>
      setSelected((old) => {
        const next = new Set(old);
        if (!next.delete(key)) next.add(key);
        return next;
      }),
    [],
  );

  return (
    <aside className="vz-changes" aria-label="Changes" data-stale={changes.stale !== null ? "" : undefined} data-running={changes.running?.control}>
      <ChangesHeader changes={changes} onClose={onClose} lanes={lanes} onLanes={() => setLanes(!lanes)} />
      {lanes ? <LanesPanel client={client} workspaceId={workspaceId} onWorkspacesChanged={onWorkspacesChanged} /> : null}
      {view === null || groups === null ? (
        <p className="vz-loading">{changes.stale ?? "Reading changes…"}</p>
      ) : !view.isRepo ? (
        <p className="vz-empty">This folder isn't inside a git repository.</p>
      ) : (
        <>
          <MergeLine view={view} />
          <FileActions changes={changes} view={view} groups={groups} selected={selected} />
          <FileList
            groups={groups}
            prefix={view.workspacePrefix}
            selected={selected}
            shownDiff={shown.key}
            onToggle={toggle}
            onShow={shown.show}
          />
          {shown.diff !== null && shown.file !== null ? (
            <DiffView diff={shown.diff} title={workspacePath(shown.file.path, view.workspacePrefix)} />
          ) : null}
          {shown.reading && shown.file !== null ? (
            <p className="vz-loading vz-diff-reading" role="status">
              Reading the diff of {workspacePath(shown.file.path, view.workspacePrefix)}…
            </p>
          ) : null}
          {shown.failure !== null ? <p className="vz-changes-failure" role="alert">{shown.failure}</p> : null}
          <CommitBox changes={changes} />
        </>
      )}
    </aside>
  );
}

function ChangesHeader({ changes, onClose, lanes, onLanes }: { changes: ChangesState; onClose(): void; lanes: boolean; onLanes(): void }) {
  const { view, running } = changes;
  const busy = running !== null;
  const remote = (label: string, send: () => ReturnType<ChangesState["commands"]["pull"]>) => void changes.write("remote", label, send);
  return (
    <header className="vz-changes-header">
      <div className="vz-changes-branch">
        <strong>{view?.branch ?? (view?.isRepo ? "No branch" : "")}</strong>
        {view?.upstream !== undefined ? (
          <span className="vz-changes-upstream" title="Ahead of and behind its upstream">
            ↑{view.upstream.ahead} ↓{view.upstream.behind}
          </span>
        ) : null}
      </div>
      <div className="vz-changes-tools">
        <button type="button" className="vz-button" data-action="refresh" disabled={busy} onClick={() => void changes.read()}>
          Refresh
        </button>
        <button type="button" className="vz-button" data-action="pull" disabled={busy || !view?.isRepo} onClick={() => remote("Pulling…", () => changes.commands.pull())}>
          Pull
        </button>
        <button type="button" className="vz-button" data-action="push" disabled={busy || !view?.isRepo} onClick={() => remote("Pushing…", () => changes.commands.push())}>
          Push
        </button>
        <button type="button" className="vz-button" data-action="lanes" aria-expanded={lanes} onClick={onLanes}>
          Lanes
        </button>
        <button type="button" className="vz-button" aria-label="Close changes" onClick={onClose}>
          ×
        </button>
      </div>
      <Progress changes={changes} control="remote" />
      <Progress changes={changes} control="read" />
      {changes.stale !== null && view !== null ? (
        <p className="vz-changes-stale" role="alert">
          These changes may be out of date. {changes.stale}
        </p>
      ) : null}
      <FailureBeside changes={changes} control="remote" />
    </header>
  );
}

// Git's status lists files it has not merged: a merge stopped on conflicts.
function MergeLine({ view }: { view: NonNullable<ChangesState["view"]> }) {
  const conflicts = view.files.filter((file) => file.status === "conflicted").length;
  if (conflicts === 0) return null;
  return (
    <p className="vz-changes-merge" role="status">
      {mergeSentence(conflicts)}
    </p>
  );
}

// The selected keys still naming a file of `groups`: `old` itself when all do.
function keptSelection(old: ReadonlySet<string>, groups: Groups): ReadonlySet<string> {
  if (old.size === 0) return old;
  const keys = new Set([...groups.staged.map((f) => rowKey("staged", f)), ...groups.unstaged.map((f) => rowKey("unstaged", f))]);
  const kept = new Set([...old].filter((key) => keys.has(key)));
  return kept.size === old.size ? old : kept;
}

// The files of `group` whose rows are selected, in the order the view lists them.
function pickedFiles(groups: Groups, group: Group, selected: ReadonlySet<string>): ChangedFile[] {
  return selected.size === 0 ? [] : groups[group].filter((file) => selected.has(rowKey(group, file)));
}

interface ActionsProps {
  changes: ChangesState;
  view: NonNullable<ChangesState["view"]>;
  groups: Groups;
  selected: ReadonlySet<string>;
}

// A staging that waits for the user's answer: the files it stages (none for
// Stage all) and the conflicted ones that may still hold markers.
interface Staging {
  files: ChangedFile[] | null;
  marked: ChangedFile[];
}

// The conflicted files among `files` whose text may still hold conflict
// markers; one whose diff cannot be read is counted among them.
async function markedFiles(commands: ChangesCommands, files: ChangedFile[]): Promise<ChangedFile[]> {
  const marked: ChangedFile[] = [];
  for (const file of files.filter((f) => f.status === "conflicted")) {
    const diff = await commands.diff(file);
    if (!diff.ok || mayHoldConflictMarkers(diff.value)) marked.push(file);
  }
  return marked;
}

const markersQuestion = (names: string[]) =>
  names.length === 1
    ? `${names[0]} still holds conflict markers (lines of <<<<<<< and >>>>>>>). Stage it anyway?`
    : `${names.join(", ")} still hold conflict markers (lines of <<<<<<< and >>>>>>>). Stage them anyway?`;

function FileActions({ changes, view, groups, selected }: ActionsProps) {
  const [confirming, setConfirming] = useState<ChangedFile[] | null>(null);
  const [checking, setChecking] = useState(false);
  const [asking, setAsking] = useState<Staging | null>(null);
  const toStage = useMemo(() => pickedFiles(groups, "unstaged", selected), [groups, selected]);
  const toUnstage = useMemo(() => pickedFiles(groups, "staged", selected), [groups, selected]);
  const untracked = toStage.filter((file) => file.status === "untracked");
  const toDiscard = toStage.filter((file) => file.status !== "untracked");
  const busy = changes.running !== null || checking;
  const paths = (files: ChangedFile[]) => files.map((file) => file.path);
  const tooMany = (files: ChangedFile[]) => files.length > kMaxPaths;
  const name = (file: ChangedFile) => workspacePath(file.path, view.workspacePrefix);
  const keepFocus = useFocusBackToList(changes, [...toStage, ...toUnstage].map((file) => file.path));
  const send = (files: ChangedFile[] | null) =>
    void (files === null
      ? changes.write("files", "Staging all…", () => changes.commands.stageAll())
      : changes.write("files", "Staging…", () => changes.commands.stage(paths(files))));
  // A conflicted file still holding git's markers is staged only once the
  // user says so: staged, git takes the conflict for resolved.
  const stage = async (files: ChangedFile[] | null) => {
    if (!(files ?? groups.unstaged).some((file) => file.status === "conflicted")) return send(files);
    setChecking(true);
    const marked = await markedFiles(changes.commands, files ?? groups.unstaged);
    setChecking(false);
    if (marked.length === 0) send(files);
    else setAsking({ files, marked });
  };

  return (
    <div className="vz-changes-actions" onClickCapture={keepFocus}>
      <button type="button" className="vz-button" data-action="stage" disabled={busy || toStage.length === 0 || tooMany(toStage)} onClick={() => void stage(toStage)}>
        Stage
      </button>
      <button type="button" className="vz-button" data-action="unstage" disabled={busy || toUnstage.length === 0 || tooMany(toUnstage)} onClick={() => void changes.write("files", "Unstaging…", () => changes.commands.unstage(paths(toUnstage)))}>
        Unstage
      </button>
      <button type="button" className="vz-button" data-action="stageAll" disabled={busy || groups.unstaged.length === 0} onClick={() => void stage(null)}>
        Stage all
      </button>
      <button type="button" className="vz-button" data-action="discard" disabled={busy || toDiscard.length === 0 || untracked.length > 0 || tooMany(toDiscard)} onClick={() => setConfirming(toDiscard)}>
        Discard…
      </button>
      {untracked.length > 0 ? (
        <p className="vz-changes-note" role="note">
          Untracked files cannot be discarded: git has no saved copy of {untracked.map(name).join(", ")}.
        </p>
      ) : null}
      {toStage.length > kMaxPaths || toUnstage.length > kMaxPaths ? (
        <p className="vz-changes-note" role="note">Choose between 1 and {kMaxPaths} different files for this git action.</p>
      ) : null}
      {checking ? (
        <p className="vz-changes-progress" role="status">
          Looking for conflict markers…
        </p>
      ) : null}
      {asking !== null ? (
        <Question
          label="Stage conflicts"
          className="vz-changes-confirm"
          answer="Stage anyway"
          action="confirmStage"
          onAnswer={() => {
            setAsking(null);
            send(asking.files);
          }}
          onCancel={() => setAsking(null)}
        >
          {markersQuestion(asking.marked.map(name))}
        </Question>
      ) : null}
      {confirming !== null ? (
        <ConfirmDiscard
          names={confirming.map(name)}
          busy={busy}
          onDiscard={() => {
            const files = confirming;
            setConfirming(null);
            void changes.write("files", "Discarding…", () => changes.commands.discard(paths(files)));
          }}
          onCancel={() => setConfirming(null)}
        />
      ) : null}
      <Progress changes={changes} control="files" />
      <FailureBeside changes={changes} control="files" />
    </div>
  );
}

// The actions that write take their button out of use while they run (and
// the staged files leave the selection, so Stage stays so), which leaves the
// focus nowhere. Once the answer is drawn, a focus left nowhere goes to the
// list: to the first file acted on where it is listed now, else the first
// file, else the first action still in use. A focus the user moved on
// stays where it is.
const kWrites: ReadonlySet<string> = new Set(["stage", "unstage", "stageAll", "confirmDiscard", "confirmStage"]);

function useFocusBackToList(changes: ChangesState, paths: string[]) {
  const waiting = useRef<{ pane: Element; paths: string[]; view: ChangesState["view"]; failure: ChangesState["failure"] } | null>(null);
  useEffect(() => {
    const wait = waiting.current;
    if (wait === null || changes.running !== null || (changes.view === wait.view && changes.failure === wait.failure)) return;
    waiting.current = null;
    const at = document.activeElement;
    if (at !== null && at !== document.body && at.isConnected && !(at as HTMLButtonElement).disabled) return;
    const places = [...wait.paths.map((path) => `.vz-changes-file[data-path="${CSS.escape(path)}"] input`), ".vz-changes-file input", ".vz-changes-actions button:enabled"];
    for (const place of places) {
      const found = wait.pane.querySelector<HTMLElement>(place);
      if (found !== null) return found.focus();
    }
  }, [changes.running, changes.view, changes.failure]);
  return (event: React.MouseEvent) => {
    const action = (event.target as Element).closest("[data-action]")?.getAttribute("data-action");
    if (action === null || action === undefined || !kWrites.has(action)) return;
    waiting.current = { pane: event.currentTarget.closest(".vz-changes") ?? event.currentTarget, paths, view: changes.view, failure: changes.failure };
  };
}

// Asks before changes are thrown away; Cancel has the focus, and Escape
// cancels (the focus goes back to Discard…).
function ConfirmDiscard({ names, busy, onDiscard, onCancel }: { names: string[]; busy: boolean; onDiscard(): void; onCancel(): void }) {
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const question = useId();
  const cancelled = () => {
    dialog.current?.closest(".vz-changes-actions")?.querySelector<HTMLElement>('[data-action="discard"]')?.focus();
    onCancel();
  };
  useEscapeCloses(dialog, cancelled, cancel);
  return (
    <div ref={dialog} className="vz-changes-confirm" role="alertdialog" aria-label="Discard changes" aria-describedby={question}>
      <p id={question}>Discard the changes to {names.join(", ")}? This cannot be undone.</p>
      <button type="button" className="vz-button vz-danger" data-action="confirmDiscard" disabled={busy} onClick={onDiscard}>
        Discard
      </button>
      <button ref={cancel} type="button" className="vz-button" onClick={cancelled}>
        Cancel
      </button>
    </div>
  );
}

// The diff of the file last picked, read again whenever the view changes
// (a stage or a commit changes what it shows). An answer is kept with the
// file it was read for: another file's answer is never shown under this
// one's name, and until this file's comes the view says it is reading.
function useDiff(changes: ChangesState, view: ChangesState["view"]) {
  const [picked, setPicked] = useState<{ key: string; file: ChangedFile } | null>(null);
  const [answer, setAnswer] = useState<{ of: string; diff: FileDiff | null; failure: string | null } | null>(null);
  const show = useCallback((group: Group, chosen: ChangedFile) => setPicked({ key: rowKey(group, chosen), file: chosen }), []);
  const file = picked === null || view === null ? null : (view.files.find((f) => f.path === picked.file.path) ?? null);
  // The file's identity is its path and status within this view.
  const of = file === null ? null : `${file.status}:${file.path}`;

  useEffect(() => {
    if (file === null || of === null) return;
    let current = true;
    void changes.commands.diff(file).then((outcome) => {
      if (!current) return;
      setAnswer({ of, diff: outcome.ok ? outcome.value : null, failure: outcome.ok ? null : outcome.failure.message });
    });
    return () => {
      current = false;
    };
  }, [changes.commands, view, of]); // eslint-disable-line react-hooks/exhaustive-deps

  const shown = answer !== null && answer.of === of ? answer : null;
  return {
    key: file === null ? null : (picked?.key ?? null),
    file,
    diff: shown?.diff ?? null,
    failure: shown?.failure ?? null,
    reading: file !== null && shown === null,
    show,
  };
}
