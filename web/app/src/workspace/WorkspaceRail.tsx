// The workspaces in the rail: open one, add one with the folder picker,
// rename in place, pin, move (drag and drop, or Alt+Up/Down), hide with the
// core's confirmation, reveal in the file manager, copy the path, add a
// workspace on another machine over SSH, and reconnect an SSH workspace.

import { useCallback, useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { LanesPanel } from "../changes/LanesPanel";
import { copyText } from "../shared/clipboard";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { PaneAttention, useAttentionMarks } from "./pane_attention";
import { SshWorkspaceForm } from "./SshWorkspaceForm";
import { type TaskWorktree, nestedOrder, useTaskWorktrees } from "./task_worktrees";
import { WaitingMark } from "./WaitingMark";
import { type WorkspaceSummary, WorkspaceListCommands, withWorkspace } from "./workspace_list";
import { type RailAnswer, type RailCall, type RailEffect, type RailEvent, type RailState, reduceRail, startRail } from "./workspace_rail_reducer";

interface Props {
  client: CommandClient;
  workspaces: WorkspaceSummary[];
  selectedId: string | null;
  onChange(list: WorkspaceSummary[]): void;
  onOpen(workspace: WorkspaceSummary): void;
  // Reads the list again (a lane enrolled or hid a workspace).
  onReload?(): void;
  // Marks the rows of workspaces where an agent waits for the user.
  attention?: PaneAttention;
}

// Asks the core for `call`, answering with what it answers.
async function answerOf(client: CommandClient, call: RailCall): Promise<RailAnswer> {
  const commands = new WorkspaceListCommands(client);
  switch (call.kind) {
    case "add":
      return { kind: "added", outcome: await commands.add() };
    case "move":
      return { kind: "listed", outcome: await commands.move(call.id, call.toIndex) };
    case "rename":
      return { kind: "listed", outcome: await commands.rename(call.id, call.name) };
    case "pin":
      return { kind: "listed", outcome: await commands.setPinned(call.id, call.pinned) };
    case "reconnect":
      return { kind: "reconnected", outcome: await reconnect(client, call.id) };
    case "reveal":
      return { kind: "revealed", outcome: await commands.reveal(call.id) };
    case "path":
      return { kind: "path", outcome: await commands.path(call.id) };
    case "hide":
      return { kind: "hidden", id: call.id, outcome: await commands.hide(call.id) };
  }
}

// Calls the core and hands the answers' lists on to the window, through the
// props of the rail as they stand when each answer comes.
function railRunner(client: CommandClient, props: () => Props): Runner<RailEffect, RailEvent> {
  return {
    run(effect: RailEffect, dispatch: Dispatch<RailEvent>) {
      const { workspaces, onChange, onOpen } = props();
      switch (effect.kind) {
        case "call":
          void answerOf(client, effect.call).then((answer) => dispatch({ kind: "answered", answer }));
          return;
        case "replace":
          return onChange(effect.workspaces);
        case "show":
          onChange(withWorkspace(workspaces, effect.workspace));
          return onOpen(effect.workspace);
        case "update":
          return onChange(withWorkspace(workspaces, effect.workspace));
        case "remove":
          return onChange(workspaces.filter((workspace) => workspace.id !== effect.id));
        case "copy":
          void copyText(effect.path).then((copied) => {
            if (!copied) dispatch({ kind: "copyFailed" });
          });
      }
    },
  };
}

// An open menu closes on Escape or a press anywhere outside it.
function useMenuDismissal(open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const dismiss = (event: Event) => {
      if (event instanceof KeyboardEvent ? event.key === "Escape" : !(event.target as Element).closest?.(".vz-menu, .vz-rail-more")) close();
    };
    document.addEventListener("pointerdown", dismiss, true);
    document.addEventListener("keydown", dismiss, true);
    return () => {
      document.removeEventListener("pointerdown", dismiss, true);
      document.removeEventListener("keydown", dismiss, true);
    };
  }, [open, close]);
}

function actionsOf(workspace: WorkspaceSummary, dispatch: Dispatch<RailEvent>) {
  const { id } = workspace;
  const act = (call: RailCall) => () => dispatch({ kind: "act", call });
  return [
    { label: "Rename", act: () => dispatch({ kind: "renaming", id }) },
    { label: workspace.pinned ? "Unpin" : "Pin", act: act({ kind: "pin", id, pinned: !workspace.pinned }) },
    ...(workspace.ssh
      ? [{ label: "Reconnect", act: act({ kind: "reconnect", id }) }]
      : [
          { label: "Reveal in file manager", act: act({ kind: "reveal", id }) },
          { label: "Lanes…", act: () => dispatch({ kind: "lanes", id }) },
        ]),
    { label: "Copy path", act: act({ kind: "path", id }) },
    { label: "Hide from list", act: act({ kind: "hide", id }) },
  ];
}

export function WorkspaceRail(props: Props) {
  const { client, workspaces, attention } = props;
  const latest = useRef(props);
  latest.current = props;
  useAttentionMarks(attention ?? kNoAttention);
  const [state, dispatch] = useMachine(reduceRail, startRail, () => railRunner(client, () => latest.current));
  const { status, menuFor, addingSsh } = state;
  // A task run's worktree shows under its project, named by its branch.
  const worktrees = useTaskWorktrees(client);
  const closeMenu = useCallback(() => dispatch({ kind: "menu", id: null }), [dispatch]);
  useMenuDismissal(menuFor !== null, closeMenu);

  return (
    <section className="vz-rail-workspaces" aria-label="Workspaces">
      <div className="vz-rail-heading">
        <span>Workspaces</span>
        <button type="button" className="vz-rail-add" aria-label="Add workspace" title="Add workspace" onClick={() => dispatch({ kind: "act", call: { kind: "add" } })}>
          +
        </button>
        <button
          type="button"
          className="vz-rail-add"
          aria-label="Add SSH workspace"
          title="Add SSH workspace"
          aria-expanded={addingSsh}
          onClick={() => dispatch({ kind: "ssh", open: true })}
        >
          SSH
        </button>
      </div>
      {addingSsh ? (
        <SshWorkspaceForm
          client={client}
          onAdded={(workspace) => dispatch({ kind: "sshAdded", workspace })}
          onClose={() => dispatch({ kind: "ssh", open: false })}
        />
      ) : null}
      <ul className="vz-rail-group">
        {nestedOrder(workspaces, worktrees).map((workspace) => (
          <RailRow key={workspace.id} workspace={workspace} worktree={worktrees.get(workspace.id)} state={state} rail={props} dispatch={dispatch} />
        ))}
      </ul>
      {workspaces.length === 0 ? <p className="vz-rail-empty">Add a project folder to start.</p> : null}
      {status !== null ? (
        <p className="vz-rail-status" role="alert">
          {status}
        </p>
      ) : null}
    </section>
  );
}

interface RowProps {
  workspace: WorkspaceSummary;
  // The task run whose worktree the workspace is, if it is one.
  worktree: TaskWorktree | undefined;
  state: RailState;
  rail: Props;
  dispatch: Dispatch<RailEvent>;
}

// A workspace's row: its name (or its rename field), its actions menu and
// its lanes; dragged onto another row, or moved with Alt+Up and Alt+Down.
function RailRow({ workspace, worktree, state, rail, dispatch }: RowProps) {
  const { client, workspaces, selectedId, onOpen, onReload, attention } = rail;
  const { menuFor, renaming, dragged, lanesFor } = state;
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    dispatch({ kind: "moveBy", workspace, by: event.key === "ArrowUp" ? -1 : 1, workspaces });
  };
  return (
    <li
      className={worktree !== undefined ? "vz-rail-workspace vz-rail-worktree" : "vz-rail-workspace"}
      data-task-of={worktree?.project}
      data-workspace-id={workspace.id}
      data-pinned={workspace.pinned ? "" : undefined}
      data-unavailable={workspace.available ? undefined : ""}
      data-waiting={attention?.workspaceWaits(workspace.id) ? "" : undefined}
      draggable={renaming !== workspace.id && lanesFor !== workspace.id}
      onDragStart={(event) => {
        dispatch({ kind: "dragStart", id: workspace.id });
        event.dataTransfer?.setData("text/plain", workspace.displayName);
      }}
      onDragOver={(event) => dragged !== null && event.preventDefault()}
      onDrop={(event) => {
        event.preventDefault();
        dispatch({ kind: "drop", target: workspace, workspaces });
      }}
    >
      {renaming === workspace.id ? (
        <RenameField
          initial={workspace.displayName}
          onDone={(name) => dispatch({ kind: "renamed", workspace, name })}
        />
      ) : (
        <RailItem
          workspace={workspace}
          worktree={worktree}
          selected={workspace.id === selectedId}
          waiting={attention?.workspaceWaits(workspace.id) === true}
          onOpen={() => onOpen(workspace)}
          onKeyDown={onKeyDown}
          onRename={() => dispatch({ kind: "renaming", id: workspace.id })}
        />
      )}
      <button
        type="button"
        className="vz-rail-more"
        aria-label={`Actions for ${workspace.displayName}`}
        aria-expanded={menuFor === workspace.id}
        onClick={() => dispatch({ kind: "menu", id: workspace.id })}
      >
        ⋯
      </button>
      {menuFor === workspace.id ? <RowMenu workspace={workspace} dispatch={dispatch} /> : null}
      {lanesFor === workspace.id ? (
        <RowLanes client={client} workspaceId={workspace.id} onReload={onReload} onClose={() => dispatch({ kind: "lanes", id: null })} />
      ) : null}
    </li>
  );
}

interface ItemProps {
  workspace: WorkspaceSummary;
  worktree: TaskWorktree | undefined;
  selected: boolean;
  waiting: boolean;
  onOpen(): void;
  onKeyDown(event: React.KeyboardEvent): void;
  onRename(): void;
}

// The row's button: a task worktree shows its branch, an SSH workspace its
// connection, a missing folder says so.
function RailItem({ workspace, worktree, selected, waiting, onOpen, onKeyDown, onRename }: ItemProps) {
  return (
    <button
      type="button"
      className="vz-rail-item"
      aria-current={selected ? "page" : undefined}
      onClick={onOpen}
      onKeyDown={onKeyDown}
      onDoubleClick={onRename}
    >
      <span className="vz-rail-name" title={worktree !== undefined ? workspace.displayName : undefined}>
        {worktree?.branch ?? workspace.displayName}
      </span>
      {waiting ? <WaitingMark /> : null}
      {workspace.ssh ? <span className="vz-rail-detail">{sshState(workspace)}</span> : null}
      {!workspace.ssh && !workspace.available ? <span className="vz-rail-detail">Folder missing</span> : null}
    </button>
  );
}

interface LanesProps {
  client: Props["client"];
  workspaceId: string;
  onReload: Props["onReload"];
  onClose(): void;
}

function RowLanes({ client, workspaceId, onReload, onClose }: LanesProps) {
  return (
    <div className="vz-rail-lanes">
      <LanesPanel client={client} workspaceId={workspaceId} onWorkspacesChanged={onReload ?? (() => {})} />
      <button type="button" className="vz-button" aria-label="Close lanes" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

function RowMenu({ workspace, dispatch }: { workspace: WorkspaceSummary; dispatch: Dispatch<RailEvent> }) {
  return (
    <ul className="vz-menu" role="menu" aria-label={`Actions for ${workspace.displayName}`}>
      {actionsOf(workspace, dispatch).map((action) => (
        <li key={action.label} role="none">
          <button type="button" role="menuitem" onClick={action.act}>
            {action.label}
          </button>
        </li>
      ))}
    </ul>
  );
}

const kNoAttention = new PaneAttention(() => {});

function RenameField({ initial, onDone }: { initial: string; onDone(name: string | null): void }) {
  const [name, setName] = useState(initial);
  // Enter ends the edit and the field's removal then blurs it: answer once.
  const done = useRef(false);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      className="vz-rail-rename"
      aria-label="Workspace name"
      value={name}
      autoFocus
      onChange={(event) => setName(event.target.value)}
      onBlur={() => finish(name)}
      onKeyDown={(event) => {
        if (event.key === "Enter") finish(name);
        else if (event.key === "Escape") finish(null);
      }}
    />
  );
}

function sshState(workspace: WorkspaceSummary): string {
  const where = workspace.ssh ? `SSH · ${workspace.ssh.host}` : "";
  return workspace.available ? where : `${where} · disconnected`;
}

function reconnect(client: CommandClient, workspaceId: string) {
  return client.call("reconnect_ssh_workspace", { request: { workspaceId } });
}
