// A workspace's changes beside its terminals: the branch and how far it is
// ahead of and behind its upstream, the changed files to select, stage,
// unstage or discard, the diff of the file picked, the commit box, pull and
// push, and the workspace's lanes. Whether the pane is open is the page's
// own state; the saved pane layout knows nothing of it.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { type ChangedFile, type FileDiff, type Groups, groupsOf, kMaxPaths, workspacePath } from "./changes_api";
import { CommitBox } from "./CommitBox";
import { DiffView } from "./DiffView";
import { FileList, type Group, rowKey } from "./FileList";
import { LanesPanel } from "./LanesPanel";
import { FailureBeside, Progress } from "./StatusLines";
import "./changes.css";
import { useEscapeCloses } from "../shared/dialog_keys";
import { measureToPaint } from "../shared/paint_mark";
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

function FileActions({ changes, view, groups, selected }: ActionsProps) {
  const [confirming, setConfirming] = useState<ChangedFile[] | null>(null);
  const toStage = useMemo(() => pickedFiles(groups, "unstaged", selected), [groups, selected]);
  const toUnstage = useMemo(() => pickedFiles(groups, "staged", selected), [groups, selected]);
  const untracked = toStage.filter((file) => file.status === "untracked");
  const toDiscard = toStage.filter((file) => file.status !== "untracked");
  const busy = changes.running !== null;
  const paths = (files: ChangedFile[]) => files.map((file) => file.path);
  const tooMany = (files: ChangedFile[]) => files.length > kMaxPaths;
  const name = (file: ChangedFile) => workspacePath(file.path, view.workspacePrefix);
  const keepFocus = useFocusBackToList(changes, [...toStage, ...toUnstage].map((file) => file.path));

  return (
    <div className="vz-changes-actions" onClickCapture={keepFocus}>
      <button type="button" className="vz-button" data-action="stage" disabled={busy || toStage.length === 0 || tooMany(toStage)} onClick={() => void changes.write("files", "Staging…", () => changes.commands.stage(paths(toStage)))}>
        Stage
      </button>
      <button type="button" className="vz-button" data-action="unstage" disabled={busy || toUnstage.length === 0 || tooMany(toUnstage)} onClick={() => void changes.write("files", "Unstaging…", () => changes.commands.unstage(paths(toUnstage)))}>
        Unstage
      </button>
      <button type="button" className="vz-button" data-action="stageAll" disabled={busy || groups.unstaged.length === 0} onClick={() => void changes.write("files", "Staging all…", () => changes.commands.stageAll())}>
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
const kWrites: ReadonlySet<string> = new Set(["stage", "unstage", "stageAll", "confirmDiscard"]);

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
// (a stage or a commit changes what it shows).
function useDiff(changes: ChangesState, view: ChangesState["view"]) {
  const [picked, setPicked] = useState<{ key: string; file: ChangedFile } | null>(null);
  const [diff, setDiff] = useState<FileDiff | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const show = useCallback((group: Group, chosen: ChangedFile) => setPicked({ key: rowKey(group, chosen), file: chosen }), []);
  const file = picked === null || view === null ? null : (view.files.find((f) => f.path === picked.file.path) ?? null);

  useEffect(() => {
    if (file === null) {
      setDiff(null);
      return;
    }
    let current = true;
    void changes.commands.diff(file).then((outcome) => {
      if (!current) return;
      setDiff(outcome.ok ? outcome.value : null);
      setFailure(outcome.ok ? null : outcome.failure.message);
    });
    return () => {
      current = false;
    };
    // The file's identity is its path and status within this view.
  }, [changes.commands, view, file?.path, file?.status]); // eslint-disable-line react-hooks/exhaustive-deps

  return {
    key: file === null ? null : (picked?.key ?? null),
    file,
    diff: file === null ? null : diff,
    failure: file === null ? null : failure,
    show,
  };
}
