// A workspace's lanes: each with its branch and state, how many other git
// worktrees the repository has, a new lane named by a slug checked as it is
// typed, recovery of a lane that needs it and removal after a confirmation.
// Every refusal is the core's sentence as it stands.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { useEscapeCloses } from "../shared/dialog_keys";
import "./changes.css";
import { type Lane, LaneCommands, type LanesView, kLaneStatuses, kSlugRule, slugFits } from "./lanes_api";

interface Props {
  client: CommandClient;
  workspaceId: string;
  // A lane's workspace was enrolled or hidden: the rail reads its list again.
  onWorkspacesChanged(): void;
}

export function LanesPanel({ client, workspaceId, onWorkspacesChanged }: Props) {
  const commands = useMemo(() => new LaneCommands(client, workspaceId), [client, workspaceId]);
  const [view, setView] = useState<LanesView | null>(null);
  const [failure, setFailure] = useState<{ at: string; message: string } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [slug, setSlug] = useState("");
  const [removing, setRemoving] = useState<Lane | null>(null);
  const panel = useRef<HTMLElement>(null);

  const run = useLaneRun(onWorkspacesChanged, setBusy, setFailure, setView);

  useEffect(() => {
    void run("list", () => commands.list());
  }, [commands, run]);

  const failureAt = (at: string) => (failure?.at === at ? <LaneFailure at={at} message={failure.message} /> : null);
  const slugShown = slug.length > 0 && !slugFits(slug);

  return (
    <section ref={panel} className="vz-lanes" aria-label="Lanes">
      <h2>Lanes</h2>
      {failureAt("list")}
      {view === null ? <p className="vz-loading">Reading lanes…</p> : <LaneRows view={view} busy={busy} failureAt={failureAt} onRecover={(lane) => void run(`recover:${lane.id}`, () => commands.recover(lane.id), true)} onRemove={setRemoving} />}
      {removing !== null ? (
        <ConfirmRemove
          lane={removing}
          busy={busy !== null}
          onRemove={() => {
            const lane = removing;
            setRemoving(null);
            void run(`remove:${lane.id}`, () => commands.remove(lane.id), true);
          }}
          onCancel={() => {
            setRemoving(null);
            removeButtonOf(panel.current, removing)?.focus();
          }}
        />
      ) : null}
      <form
        className="vz-lanes-new"
        onSubmit={(event) => {
          event.preventDefault();
          if (!slugFits(slug)) return;
          void run("create", () => commands.create(slug), true).then((made) => made && setSlug(""));
        }}
      >
        <input aria-label="New lane name" placeholder="lane-name" value={slug} aria-invalid={slugShown} onChange={(event) => setSlug(event.target.value)} />
        <button type="submit" className="vz-button" data-action="createLane" disabled={busy !== null || !slugFits(slug)}>
          {busy === "create" ? "Creating…" : "Create lane"}
        </button>
        {slugShown ? (
          <p className="vz-lanes-rule" role="note">
            {kSlugRule}
          </p>
        ) : null}
        {failureAt("create")}
      </form>
    </section>
  );
}

// One lane command at a time; its answer replaces the list.
function useLaneRun(
  onWorkspacesChanged: () => void,
  setBusy: (at: string | null) => void,
  setFailure: (failure: { at: string; message: string } | null) => void,
  setView: (view: LanesView) => void,
) {
  const out = useRef(false);
  return useCallback(async (at: string, send: () => Promise<Outcome<LanesView>>, changesWorkspaces = false) => {
    if (out.current) return false;
    out.current = true;
    setBusy(at);
    const outcome = await send();
    out.current = false;
    setBusy(null);
    if (!outcome.ok) {
      setFailure({ at, message: outcome.failure.message });
      return false;
    }
    setFailure(null);
    setView(outcome.value);
    if (changesWorkspaces) onWorkspacesChanged();
    return true;
    // The setters are the panel's state setters, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onWorkspacesChanged]);
}

// The Remove… button of `lane`'s row, to give the focus back to when its
// question is cancelled.
function removeButtonOf(panel: HTMLElement | null, lane: Lane): HTMLElement | null {
  return panel?.querySelector<HTMLElement>(`.vz-lane[data-lane-id="${CSS.escape(lane.id)}"] [data-action="remove"]`) ?? null;
}

function LaneFailure({ at, message }: { at: string; message: string }) {
  return (
    <p className="vz-lanes-failure" role="alert" data-at={at}>
      {message}
    </p>
  );
}

// Asks before a lane goes; Cancel has the focus, and Escape cancels.
function ConfirmRemove({ lane, busy, onRemove, onCancel }: { lane: Lane; busy: boolean; onRemove(): void; onCancel(): void }) {
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const question = useId();
  useEscapeCloses(dialog, onCancel, cancel);
  return (
    <div ref={dialog} className="vz-lanes-confirm" role="alertdialog" aria-label="Remove lane" aria-describedby={question}>
      <p id={question}>
        Remove the lane {lane.slug}? Its worktree folder is removed; the branch {lane.branch} stays in the repository.
      </p>
      <button
        type="button"
        className="vz-button vz-danger"
        data-action="confirmRemove"
        disabled={busy}
        onClick={onRemove}
      >
        Remove
      </button>
      <button ref={cancel} type="button" className="vz-button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

interface RowsProps {
  view: LanesView;
  busy: string | null;
  failureAt(at: string): React.ReactNode;
  onRecover(lane: Lane): void;
  onRemove(lane: Lane): void;
}

function LaneRows({ view, busy, failureAt, onRecover, onRemove }: RowsProps) {
  return (
    <>
      {view.lanes.length === 0 ? <p className="vz-empty">No lanes yet.</p> : null}
      <ul className="vz-lanes-list">
        {view.lanes.map((lane) => (
          <li key={lane.id} className="vz-lane" data-lane-id={lane.id} data-slug={lane.slug} data-status={lane.status} data-lane-workspace={lane.workspaceId}>
            <span className="vz-lane-name">{lane.slug}</span>
            <span className="vz-lane-branch">{lane.branch}</span>
            <span className="vz-lane-status">{kLaneStatuses[lane.status] ?? lane.status}</span>
            {lane.status === "recoveryRequired" ? (
              <button type="button" className="vz-button" data-action="recover" disabled={busy !== null} onClick={() => onRecover(lane)}>
                Recover
              </button>
            ) : null}
            <button type="button" className="vz-button" data-action="remove" disabled={busy !== null} onClick={() => onRemove(lane)}>
              Remove…
            </button>
            {failureAt(`recover:${lane.id}`)}
            {failureAt(`remove:${lane.id}`)}
          </li>
        ))}
      </ul>
      {view.externalCount > 0 ? (
        <p className="vz-lanes-external">
          {view.externalCount === 1 ? "1 other worktree" : `${view.externalCount} other worktrees`} of this repository {view.externalCount === 1 ? "is" : "are"} not a lane.
        </p>
      ) : null}
    </>
  );
}
