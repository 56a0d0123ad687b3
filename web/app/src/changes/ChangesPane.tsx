// A workspace's changes beside its terminals: the branch and how far it is
// ahead of and behind its upstream, the changed files to select, stage,
// unstage or discard, the diff of the file picked, the commit box, pull and
// push, and the workspace's lanes. Whether the pane is open is the page's
// own state; the saved pane layout knows nothing of it.

import { type RefObject, useCallback, useEffect, useId, useMemo, useRef } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Dispatch } from "../shared/screen_machine";
import { type ChangedFile, type ChangesView, type Group, type Groups, kMaxPaths, mergeSentence, workspacePath } from "./changes_api";
import { type ChangesEvent, type ChangesState, selectedFiles, shownDiff } from "./changes_reducer";
import { CommitBox } from "./CommitBox";
import { DiffView } from "./DiffView";
import { FileList } from "./FileList";
import { LanesPanel } from "./LanesPanel";
import { FailureBeside, Progress } from "./StatusLines";
import "./changes.css";
import { useEscapeCloses } from "../shared/dialog_keys";
import { measureToPaint } from "../shared/paint_mark";
import { Question } from "../shared/Question";
import { kPaintMeasure, useChanges } from "./use_changes";

interface Props {
  client: CommandClient;
  workspaceId: string;
  onClose(): void;
  // A lane was made or removed: the rail reads its list again.
  onWorkspacesChanged(): void;
}

export function ChangesPane(props: Props) {
  // Another workspace's changes are another pane's.
  return <WorkspaceChanges key={props.workspaceId} {...props} />;
}

export interface PaneProps {
  state: ChangesState;
  dispatch: Dispatch<ChangesEvent>;
}

function WorkspaceChanges({ client, workspaceId, onClose, onWorkspacesChanged }: Props) {
  const [state, dispatch] = useChanges(client, workspaceId);
  const pane = useRef<HTMLElement>(null);
  const { view, groups } = state;
  const shown = shownDiff(state);
  useEffect(() => {
    if (groups !== null) measureToPaint(kPaintMeasure);
  }, [groups]);
  useFocusBack(pane, state.focusBack);
  // The list's rows are drawn again only when their own file changes.
  const toggle = useCallback((key: string) => dispatch({ kind: "toggle", key }), [dispatch]);
  const showDiff = useCallback((group: Group, file: ChangedFile) => dispatch({ kind: "showDiff", group, file }), [dispatch]);

  return (
    <aside ref={pane} className="vz-changes" aria-label="Changes" data-stale={state.stale !== null ? "" : undefined} data-running={state.running?.control}>
      <ChangesHeader state={state} dispatch={dispatch} onClose={onClose} />
      {state.lanes ? <LanesPanel client={client} workspaceId={workspaceId} onWorkspacesChanged={onWorkspacesChanged} /> : null}
      {view === null || groups === null ? (
        <p className="vz-loading">{state.stale ?? "Reading changes…"}</p>
      ) : !view.isRepo ? (
        <p className="vz-empty">This folder isn't inside a git repository.</p>
      ) : (
        <>
          <MergeLine view={view} />
          <FileActions state={state} dispatch={dispatch} view={view} groups={groups} />
          <FileList groups={groups} prefix={view.workspacePrefix} selected={state.selected} shownDiff={shown.key} onToggle={toggle} onShow={showDiff} />
          {shown.diff !== null && shown.file !== null ? <DiffView diff={shown.diff} title={workspacePath(shown.file.path, view.workspacePrefix)} /> : null}
          {shown.reading && shown.file !== null ? (
            <p className="vz-loading vz-diff-reading" role="status">
              Reading the diff of {workspacePath(shown.file.path, view.workspacePrefix)}…
            </p>
          ) : null}
          {shown.failure !== null ? <p className="vz-changes-failure" role="alert">{shown.failure}</p> : null}
          <CommitBox state={state} dispatch={dispatch} />
        </>
      )}
    </aside>
  );
}

function ChangesHeader({ state, dispatch, onClose }: PaneProps & { onClose(): void }) {
  const { view, running } = state;
  const busy = running !== null;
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
        <button type="button" className="vz-button" data-action="refresh" disabled={busy} onClick={() => dispatch({ kind: "refresh" })}>
          Refresh
        </button>
        <button type="button" className="vz-button" data-action="pull" disabled={busy || !view?.isRepo} onClick={() => dispatch({ kind: "pull" })}>
          Pull
        </button>
        <button type="button" className="vz-button" data-action="push" disabled={busy || !view?.isRepo} onClick={() => dispatch({ kind: "push" })}>
          Push
        </button>
        <button type="button" className="vz-button" data-action="lanes" aria-expanded={state.lanes} onClick={() => dispatch({ kind: "toggleLanes" })}>
          Lanes
        </button>
        <button type="button" className="vz-button" aria-label="Close changes" onClick={onClose}>
          ×
        </button>
      </div>
      <Progress state={state} control="remote" />
      <Progress state={state} control="read" />
      {state.stale !== null && view !== null ? (
        <p className="vz-changes-stale" role="alert">
          These changes may be out of date. {state.stale}
        </p>
      ) : null}
      <FailureBeside state={state} control="remote" />
    </header>
  );
}

// Git's status lists files it has not merged: a merge stopped on conflicts.
function MergeLine({ view }: { view: ChangesView }) {
  const conflicts = view.files.filter((file) => file.status === "conflicted").length;
  if (conflicts === 0) return null;
  return (
    <p className="vz-changes-merge" role="status">
      {mergeSentence(conflicts)}
    </p>
  );
}

const markersQuestion = (names: string[]) =>
  names.length === 1
    ? `${names[0]} still holds conflict markers (lines of <<<<<<< and >>>>>>>). Stage it anyway?`
    : `${names.join(", ")} still hold conflict markers (lines of <<<<<<< and >>>>>>>). Stage them anyway?`;

function FileActions({ state, dispatch, view, groups }: PaneProps & { view: ChangesView; groups: Groups }) {
  const { selected, confirming, asking } = state;
  const toStage = useMemo(() => selectedFiles({ groups, selected }, "unstaged"), [groups, selected]);
  const toUnstage = useMemo(() => selectedFiles({ groups, selected }, "staged"), [groups, selected]);
  const untracked = toStage.filter((file) => file.status === "untracked");
  const toDiscard = toStage.filter((file) => file.status !== "untracked");
  const busy = state.running !== null || state.checking !== null;
  const tooMany = (files: ChangedFile[]) => files.length > kMaxPaths;
  const name = (file: ChangedFile) => workspacePath(file.path, view.workspacePrefix);

  return (
    <div className="vz-changes-actions">
      <button type="button" className="vz-button" data-action="stage" disabled={busy || toStage.length === 0 || tooMany(toStage)} onClick={() => dispatch({ kind: "stage" })}>
        Stage
      </button>
      <button type="button" className="vz-button" data-action="unstage" disabled={busy || toUnstage.length === 0 || tooMany(toUnstage)} onClick={() => dispatch({ kind: "unstage" })}>
        Unstage
      </button>
      <button type="button" className="vz-button" data-action="stageAll" disabled={busy || groups.unstaged.length === 0} onClick={() => dispatch({ kind: "stageAll" })}>
        Stage all
      </button>
      <button type="button" className="vz-button" data-action="discard" disabled={busy || toDiscard.length === 0 || untracked.length > 0 || tooMany(toDiscard)} onClick={() => dispatch({ kind: "askDiscard" })}>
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
      {state.checking !== null ? (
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
          onAnswer={() => dispatch({ kind: "confirmStage" })}
          onCancel={() => dispatch({ kind: "cancelStage" })}
        >
          {markersQuestion(asking.marked.map(name))}
        </Question>
      ) : null}
      {confirming !== null ? (
        <ConfirmDiscard names={confirming.map(name)} busy={busy} onDiscard={() => dispatch({ kind: "confirmDiscard" })} onCancel={() => dispatch({ kind: "cancelDiscard" })} />
      ) : null}
      <Progress state={state} control="files" />
      <FailureBeside state={state} control="files" />
    </div>
  );
}

// The actions that write take their button out of use while they run, which
// leaves the focus nowhere. Once the answer is drawn, a focus left nowhere
// goes to the list: to the first file acted on where it is listed now, else
// the first file, else the first action still in use. A focus the user moved
// on stays where it is.
function useFocusBack(pane: RefObject<HTMLElement | null>, request: ChangesState["focusBack"]) {
  useEffect(() => {
    if (request === null || pane.current === null) return;
    const at = document.activeElement;
    if (at !== null && at !== document.body && at.isConnected && !(at as HTMLButtonElement).disabled) return;
    const places = [...request.paths.map((path) => `.vz-changes-file[data-path="${CSS.escape(path)}"] input`), ".vz-changes-file input", ".vz-changes-actions button:enabled"];
    for (const place of places) {
      const found = pane.current.querySelector<HTMLElement>(place);
      if (found !== null) return found.focus();
    }
  }, [pane, request]);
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
