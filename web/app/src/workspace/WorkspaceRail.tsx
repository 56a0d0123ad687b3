// The workspaces in the rail: open one, add one with the folder picker,
// rename in place, pin, move (drag and drop, or Alt+Up/Down), hide with the
// core's confirmation, reveal in the file manager, copy the path, add a
// workspace on another machine over SSH, and reconnect an SSH workspace.

import { useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { LanesPanel } from "../changes/LanesPanel";
import { copyText } from "../shared/clipboard";
import { PaneAttention, useAttentionMarks } from "./pane_attention";
import { SshWorkspaceForm } from "./SshWorkspaceForm";
import { nestedOrder, useTaskWorktrees } from "./task_worktrees";
import { WaitingMark } from "./WaitingMark";
import { type WorkspaceSummary, WorkspaceListCommands, groupOf, withWorkspace } from "./workspace_list";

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

export function WorkspaceRail({ client, workspaces, selectedId, onChange, onOpen, onReload, attention }: Props) {
  const commands = new WorkspaceListCommands(client);
  useAttentionMarks(attention ?? kNoAttention);
  const [status, setStatus] = useState<string | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  // A task run's worktree shows under its project, named by its branch.
  const worktrees = useTaskWorktrees(client);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [dragged, setDragged] = useState<string | null>(null);
  const [addingSsh, setAddingSsh] = useState(false);
  const [lanesFor, setLanesFor] = useState<string | null>(null);

  // An open menu closes on Escape or a press anywhere outside it.
  useEffect(() => {
    if (menuFor === null) return;
    const close = (event: Event) => {
      if (event instanceof KeyboardEvent ? event.key === "Escape" : !(event.target as Element).closest?.(".vz-menu, .vz-rail-more")) {
        setMenuFor(null);
      }
    };
    document.addEventListener("pointerdown", close, true);
    document.addEventListener("keydown", close, true);
    return () => {
      document.removeEventListener("pointerdown", close, true);
      document.removeEventListener("keydown", close, true);
    };
  }, [menuFor]);

  // Runs a command; its failure becomes the rail's status line.
  async function run<T>(pending: Promise<Outcome<T>>, then: (value: T) => void) {
    setMenuFor(null);
    const outcome = await pending;
    if (outcome.ok) {
      setStatus(null);
      then(outcome.value);
    } else {
      setStatus(outcome.failure.message);
    }
  }

  // A new or re-shown workspace shows at once and opens.
  const show = (added: WorkspaceSummary) => {
    onChange(withWorkspace(workspaces, added));
    onOpen(added);
  };

  const add = () =>
    run(commands.add(), (added) => {
      if (added !== null) show(added);
    });

  const move = (workspace: WorkspaceSummary, toIndex: number) => {
    if (toIndex < 0) return;
    void run(commands.move(workspace.id, toIndex), onChange);
  };

  const onKeyDown = (workspace: WorkspaceSummary, event: React.KeyboardEvent) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    const group = groupOf(workspaces, workspace.pinned);
    const at = group.findIndex((w) => w.id === workspace.id);
    const to = event.key === "ArrowUp" ? at - 1 : at + 1;
    if (to < group.length) move(workspace, to);
  };

  const onDrop = (target: WorkspaceSummary) => {
    const moving = workspaces.find((w) => w.id === dragged);
    setDragged(null);
    if (moving === undefined || moving.id === target.id || moving.pinned !== target.pinned) return;
    move(moving, groupOf(workspaces, target.pinned).findIndex((w) => w.id === target.id));
  };

  const actions = (workspace: WorkspaceSummary) => [
    { label: "Rename", act: () => (setMenuFor(null), setRenaming(workspace.id)) },
    {
      label: workspace.pinned ? "Unpin" : "Pin",
      act: () => void run(commands.setPinned(workspace.id, !workspace.pinned), onChange),
    },
    ...(workspace.ssh
      ? [{ label: "Reconnect", act: () => void run(reconnect(client, workspace.id), (w) => onChange(withWorkspace(workspaces, w))) }]
      : [
          { label: "Reveal in file manager", act: () => void run(commands.reveal(workspace.id), () => {}) },
          { label: "Lanes…", act: () => (setMenuFor(null), setLanesFor(workspace.id)) },
        ]),
    {
      label: "Copy path",
      act: () =>
        void run(commands.path(workspace.id), async (path) => {
          if (!(await copyText(path))) setStatus("The path could not be put on the clipboard.");
        }),
    },
    {
      label: "Hide from list",
      act: () =>
        void run(commands.hide(workspace.id), (hidden) => {
          if (hidden) onChange(workspaces.filter((w) => w.id !== workspace.id));
        }),
    },
  ];

  return (
    <section className="vz-rail-workspaces" aria-label="Workspaces">
      <div className="vz-rail-heading">
        <span>Workspaces</span>
        <button type="button" className="vz-rail-add" aria-label="Add workspace" title="Add workspace" onClick={add}>
          +
        </button>
        <button
          type="button"
          className="vz-rail-add"
          aria-label="Add SSH workspace"
          title="Add SSH workspace"
          aria-expanded={addingSsh}
          onClick={() => setAddingSsh(true)}
        >
          SSH
        </button>
      </div>
      {addingSsh ? (
        <SshWorkspaceForm
          client={client}
          onAdded={(added) => {
            setAddingSsh(false);
            show(added);
          }}
          onClose={() => setAddingSsh(false)}
        />
      ) : null}
      <ul className="vz-rail-group">
        {nestedOrder(workspaces, worktrees).map((workspace) => (
          <li
            key={workspace.id}
            className={worktrees.has(workspace.id) ? "vz-rail-workspace vz-rail-worktree" : "vz-rail-workspace"}
            data-task-of={worktrees.get(workspace.id)?.project}
            data-workspace-id={workspace.id}
            data-pinned={workspace.pinned ? "" : undefined}
            data-unavailable={workspace.available ? undefined : ""}
            data-waiting={attention?.workspaceWaits(workspace.id) ? "" : undefined}
            draggable={renaming !== workspace.id && lanesFor !== workspace.id}
            onDragStart={(event) => {
              setDragged(workspace.id);
              event.dataTransfer?.setData("text/plain", workspace.displayName);
            }}
            onDragOver={(event) => dragged !== null && event.preventDefault()}
            onDrop={(event) => {
              event.preventDefault();
              onDrop(workspace);
            }}
          >
            {renaming === workspace.id ? (
              <RenameField
                initial={workspace.displayName}
                onDone={(name) => {
                  setRenaming(null);
                  if (name !== null && name !== workspace.displayName) void run(commands.rename(workspace.id, name), onChange);
                }}
              />
            ) : (
              <button
                type="button"
                className="vz-rail-item"
                aria-current={workspace.id === selectedId ? "page" : undefined}
                onClick={() => onOpen(workspace)}
                onKeyDown={(event) => onKeyDown(workspace, event)}
                onDoubleClick={() => setRenaming(workspace.id)}
              >
                <span className="vz-rail-name" title={worktrees.has(workspace.id) ? workspace.displayName : undefined}>
                  {worktrees.get(workspace.id)?.branch ?? workspace.displayName}
                </span>
                {attention?.workspaceWaits(workspace.id) ? <WaitingMark /> : null}
                {workspace.ssh ? <span className="vz-rail-detail">{sshState(workspace)}</span> : null}
                {!workspace.ssh && !workspace.available ? <span className="vz-rail-detail">Folder missing</span> : null}
              </button>
            )}
            <button
              type="button"
              className="vz-rail-more"
              aria-label={`Actions for ${workspace.displayName}`}
              aria-expanded={menuFor === workspace.id}
              onClick={() => setMenuFor(menuFor === workspace.id ? null : workspace.id)}
            >
              ⋯
            </button>
            {menuFor === workspace.id ? (
              <ul className="vz-menu" role="menu" aria-label={`Actions for ${workspace.displayName}`}>
                {actions(workspace).map((action) => (
                  <li key={action.label} role="none">
                    <button type="button" role="menuitem" onClick={action.act}>
                      {action.label}
                    </button>
                  </li>
                ))}
              </ul>
            ) : null}
            {lanesFor === workspace.id ? (
              <div className="vz-rail-lanes">
                <LanesPanel client={client} workspaceId={workspace.id} onWorkspacesChanged={onReload ?? (() => {})} />
                <button type="button" className="vz-button" aria-label="Close lanes" onClick={() => setLanesFor(null)}>
                  Close
                </button>
              </div>
            ) : null}
          </li>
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
