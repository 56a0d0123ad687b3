// A workspace's lanes: each with its branch and state, how many other git
// worktrees the repository has, a new lane named by a slug checked as it is
// typed, recovery of a lane that needs it and removal after a confirmation.
// Every refusal is the core's sentence as it stands.

import { useId, useRef } from "react";

import type { CommandClient } from "../bridge/command_client";
import { useEscapeCloses } from "../shared/dialog_keys";
import { type Runner, useMachine } from "../shared/screen_machine";
import "./changes.css";
import { type Lane, LaneCommands, type LanesView, kLaneStatuses, kSlugRule, slugFits } from "./lanes_api";
import { type LaneCall, type LanesEffect, type LanesEvent, reduceLanes, startLanes } from "./lanes_reducer";

interface Props {
  client: CommandClient;
  workspaceId: string;
  // A lane's workspace was enrolled or hidden: the rail reads its list again.
  onWorkspacesChanged(): void;
}

function laneCall(commands: LaneCommands, call: LaneCall) {
  switch (call.kind) {
    case "list":
      return commands.list();
    case "create":
      return commands.create(call.slug);
    case "recover":
      return commands.recover(call.laneId);
    case "remove":
      return commands.remove(call.laneId);
  }
}

function lanesRunner(commands: LaneCommands, changed: () => void): Runner<LanesEffect, LanesEvent> {
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "call": {
          const { at, call } = effect;
          void laneCall(commands, call).then((outcome) => dispatch({ kind: "answered", at, call, outcome }));
          return;
        }
        case "workspacesChanged":
          changed();
      }
    },
  };
}

export function LanesPanel(props: Props) {
  // Another workspace's lanes are another panel's.
  return <WorkspaceLanes key={props.workspaceId} {...props} />;
}

function WorkspaceLanes({ client, workspaceId, onWorkspacesChanged }: Props) {
  const changed = useRef(onWorkspacesChanged);
  changed.current = onWorkspacesChanged;
  const [state, dispatch] = useMachine(reduceLanes, startLanes, () => lanesRunner(new LaneCommands(client, workspaceId), () => changed.current()));
  const { view, failure, busy, slug, removing } = state;
  const panel = useRef<HTMLElement>(null);

  const failureAt = (at: string) => (failure?.at === at ? <LaneFailure at={at} message={failure.message} /> : null);
  const slugShown = slug.length > 0 && !slugFits(slug);

  return (
    <section ref={panel} className="vz-lanes" aria-label="Lanes">
      <h2>Lanes</h2>
      {failureAt("list")}
      {view === null ? (
        <p className="vz-loading">Reading lanes…</p>
      ) : (
        <LaneRows view={view} busy={busy} failureAt={failureAt} onRecover={(lane) => dispatch({ kind: "recover", lane })} onRemove={(lane) => dispatch({ kind: "askRemove", lane })} />
      )}
      {removing !== null ? (
        <ConfirmRemove
          lane={removing}
          busy={busy !== null}
          onRemove={() => dispatch({ kind: "remove" })}
          onCancel={() => {
            dispatch({ kind: "cancelRemove" });
            removeButtonOf(panel.current, removing)?.focus();
          }}
        />
      ) : null}
      <form
        className="vz-lanes-new"
        onSubmit={(event) => {
          event.preventDefault();
          dispatch({ kind: "create" });
        }}
      >
        <input aria-label="New lane name" placeholder="lane-name" value={slug} aria-invalid={slugShown} onChange={(event) => dispatch({ kind: "type", slug: event.target.value })} />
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
