import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { usePaneAttention } from "./pane_attention";
import type { WorkspaceSummary } from "./workspace_list";
import { WorkspaceRail } from "./WorkspaceRail";

function workspace(n: number, extra: Partial<WorkspaceSummary> = {}): WorkspaceSummary {
  return {
    id: `0190c4f2-5a3b-7c1d-8e9f-00000000000${n}`,
    displayName: `project-${n}`,
    createdAtUnixMs: n,
    lastOpenedAtUnixMs: n,
    pinned: false,
    available: true,
    ...extra,
  };
}

let opened: string[] = [];

function Harness({ bridge, initial }: { bridge: FakeBridge; initial: WorkspaceSummary[] }) {
  const [list, setList] = useState(initial);
  return (
    <WorkspaceRail
      client={new CommandClient(bridge)}
      workspaces={list}
      selectedId={null}
      onChange={setList}
      onOpen={(w) => opened.push(w.id)}
    />
  );
}

const names = () =>
  within(screen.getByRole("region", { name: "Workspaces" }))
    .queryAllByText(/^project-/)
    .map((node) => node.textContent);

const request = (bridge: FakeBridge, command: string) => bridge.callsOf(command).map((call) => call.args.request);

function openMenu(name: string) {
  fireEvent.click(screen.getByRole("button", { name: `Actions for ${name}` }));
}

beforeEach(() => {
  opened = [];
});

describe("the rail's workspaces", () => {
  it("adds the picked folder and opens it; a cancelled picker changes nothing", async () => {
    const added = workspace(3);
    let pick: WorkspaceSummary | null = null;
    const bridge = new FakeBridge({ add_workspace: () => pick });
    render(<Harness bridge={bridge} initial={[workspace(1, { pinned: true }), workspace(2)]} />);
    fireEvent.click(screen.getByRole("button", { name: "Add workspace" }));
    await waitFor(() => expect(bridge.callsOf("add_workspace")).toHaveLength(1));
    expect(names()).toEqual(["project-1", "project-2"]);
    pick = added;
    fireEvent.click(screen.getByRole("button", { name: "Add workspace" }));
    await waitFor(() => expect(names()).toEqual(["project-1", "project-2", "project-3"]));
    expect(opened).toEqual([added.id]);
    expect(request(bridge, "add_workspace")).toEqual([{ supportedSchemaVersion: 1 }, { supportedSchemaVersion: 1 }]);
  });

  it("renames in place and takes the list the core answers", async () => {
    const bridge = new FakeBridge({
      rename_workspace: (args) => [workspace(1, { displayName: (args.request as { name: string }).name })],
    });
    render(<Harness bridge={bridge} initial={[workspace(1)]} />);
    openMenu("project-1");
    fireEvent.click(screen.getByRole("menuitem", { name: "Rename" }));
    const field = screen.getByRole("textbox", { name: "Workspace name" });
    fireEvent.change(field, { target: { value: "project-renamed" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(names()).toEqual(["project-renamed"]));
    expect(request(bridge, "rename_workspace")).toEqual([
      { workspaceId: workspace(1).id, name: "project-renamed", supportedSchemaVersion: 1 },
    ]);
  });

  it("moves a workspace within its group from the keyboard", async () => {
    const list = [workspace(1, { pinned: true }), workspace(2), workspace(3)];
    const bridge = new FakeBridge({ move_workspace: () => [list[0], list[2], list[1]] });
    render(<Harness bridge={bridge} initial={list} />);
    const item = screen.getByRole("button", { name: "project-3" });
    fireEvent.keyDown(item, { key: "ArrowUp", altKey: true });
    await waitFor(() => expect(names()).toEqual(["project-1", "project-3", "project-2"]));
    // Index within the unpinned group, not within the whole list.
    expect(request(bridge, "move_workspace")).toEqual([{ workspaceId: list[2].id, toIndex: 0, supportedSchemaVersion: 1 }]);
    // The first of a group goes no higher.
    fireEvent.keyDown(screen.getByRole("button", { name: "project-1" }), { key: "ArrowUp", altKey: true });
    expect(bridge.callsOf("move_workspace")).toHaveLength(1);
  });

  it("moves a workspace by drag and drop onto another of its group", async () => {
    const list = [workspace(1), workspace(2), workspace(3)];
    const bridge = new FakeBridge({ move_workspace: () => [list[2], list[0], list[1]] });
    const { container } = render(<Harness bridge={bridge} initial={list} />);
    const row = (n: number) => container.querySelector(`[data-workspace-id="${workspace(n).id}"]`)!;
    fireEvent.dragStart(row(3));
    fireEvent.dragOver(row(1));
    fireEvent.drop(row(1));
    await waitFor(() => expect(names()).toEqual(["project-3", "project-1", "project-2"]));
    expect(request(bridge, "move_workspace")).toEqual([{ workspaceId: list[2].id, toIndex: 0, supportedSchemaVersion: 1 }]);
  });

  it.each([
    { answer: true, expected: ["project-2"] },
    { answer: false, expected: ["project-1", "project-2"] },
  ])("hides a workspace only once the user confirmed ($answer)", async ({ answer, expected }) => {
    const bridge = new FakeBridge({ remove_workspace_from_list: () => answer });
    render(<Harness bridge={bridge} initial={[workspace(1), workspace(2)]} />);
    openMenu("project-1");
    fireEvent.click(screen.getByRole("menuitem", { name: "Hide from list" }));
    await waitFor(() => expect(bridge.callsOf("remove_workspace_from_list")).toHaveLength(1));
    await waitFor(() => expect(names()).toEqual(expected));
  });

  it("closes its menu on Escape and on a press outside it", async () => {
    render(<Harness bridge={new FakeBridge()} initial={[workspace(1)]} />);
    openMenu("project-1");
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    openMenu("project-1");
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("pins, reveals and shows a failure as its sentence", async () => {
    const message = "No file manager is available to show this folder.";
    const bridge = new FakeBridge({
      set_workspace_pinned: () => [workspace(1, { pinned: true })],
      reveal_workspace: () => commandError("workspace_reveal_unavailable", message),
    });
    const { container } = render(<Harness bridge={bridge} initial={[workspace(1)]} />);
    openMenu("project-1");
    fireEvent.click(screen.getByRole("menuitem", { name: "Pin" }));
    await waitFor(() => expect(container.querySelector("[data-pinned]")).not.toBeNull());
    openMenu("project-1");
    fireEvent.click(screen.getByRole("menuitem", { name: "Reveal in file manager" }));
    expect((await screen.findByRole("alert")).textContent).toBe(message);
  });

  it("shows an SSH workspace with its state and offers to reconnect it", async () => {
    const ssh = { host: "build.example", folder: "~/src", agents: [] };
    const bridge = new FakeBridge({ reconnect_ssh_workspace: () => workspace(1, { ssh, available: true }) });
    render(<Harness bridge={bridge} initial={[workspace(1, { ssh, available: false })]} />);
    expect(screen.getByText("SSH · build.example · disconnected")).toBeTruthy();
    openMenu("project-1");
    expect(screen.queryByRole("menuitem", { name: "Reveal in file manager" })).toBeNull();
    fireEvent.click(screen.getByRole("menuitem", { name: "Reconnect" }));
    expect(await screen.findByText("SSH · build.example")).toBeTruthy();
    expect(request(bridge, "reconnect_ssh_workspace")).toEqual([{ workspaceId: workspace(1).id }]);
  });
});

describe("the rail's marks of waiting agents", () => {
  function Watched({ bridge, workspaces }: { bridge: FakeBridge; workspaces: WorkspaceSummary[] }) {
    const [client] = useState(() => new CommandClient(bridge));
    const attention = usePaneAttention(client, workspaces.map((w) => w.id));
    return (
      <>
        <WorkspaceRail client={client} workspaces={workspaces} selectedId={null} onChange={() => {}} onOpen={() => {}} attention={attention} />
        <button type="button" onClick={() => attention.report("session-1", workspaces[0].id, true)}>
          wait
        </button>
        <button type="button" onClick={() => attention.seen("0190c4f2-5a3b-7c1d-8e9f-00000000e001")}>
          look
        </button>
      </>
    );
  }
  const marked = () =>
    [...document.querySelectorAll(".vz-rail-workspace")].filter((row) => row.hasAttribute("data-waiting")).map((row) => row.querySelector(".vz-rail-name")?.textContent);
  const urgency = (bridge: FakeBridge) => bridge.callsOf("plugin:window|request_user_attention").map((call) => call.args.value);

  it("marks the row of a workspace whose pane waits, and asks for the window's urgency hint", async () => {
    const bridge = new FakeBridge({ "plugin:window|request_user_attention": () => null });
    render(<Watched bridge={bridge} workspaces={[workspace(1), workspace(2)]} />);
    expect(marked()).toEqual([]);
    fireEvent.click(screen.getByText("wait"));
    expect(marked()).toEqual(["project-1"]);
    expect(screen.getByText(", waits for you")).toBeTruthy();
    await waitFor(() => expect(urgency(bridge)).toEqual(["critical"]));
  });

  it("marks the row of the workspace that holds the pane the core's attention event names", async () => {
    const paneId = "0190c4f2-5a3b-7c1d-8e9f-00000000e001";
    const layout = (workspaceId: string, panes: string[]) => ({
      schemaVersion: 2,
      workspaceId,
      tabs: panes.map((pane, n) => ({
        id: `0190c4f2-5a3b-7c1d-8e9f-0000000000a${n}`,
        title: "",
        root: {
          type: "leaf",
          id: `0190c4f2-5a3b-7c1d-8e9f-0000000000b${n}`,
          occupant: {
            kind: "terminal",
            sessionId: `0190c4f2-5a3b-7c1d-8e9f-0000000000c${n}`,
            runtime: { kind: "workspaceLaunch", paneId: pane, engine: "codex", displayName: "Codex" },
          },
        },
        focusedLeafId: `0190c4f2-5a3b-7c1d-8e9f-0000000000b${n}`,
      })),
      activeTabId: "0190c4f2-5a3b-7c1d-8e9f-0000000000a0",
      fullscreenLeafId: null,
    });
    const [first, second] = [workspace(1), workspace(2)];
    const bridge = new FakeBridge({
      "plugin:window|request_user_attention": () => null,
      load_workspace_layout: (args) => {
        const id = (args.request as { workspaceId: string }).workspaceId;
        return { layout: layout(id, id === second.id ? [paneId] : []), recoveryNotices: [], readOnly: false };
      },
    });
    render(<Watched bridge={bridge} workspaces={[first, second]} />);
    bridge.emit("agent-pane://attention", { schemaVersion: 1, paneId });
    await waitFor(() => expect(marked()).toEqual(["project-2"]));
    fireEvent.click(screen.getByText("look"));
    expect(marked()).toEqual([]);
    await waitFor(() => expect(urgency(bridge)).toEqual(["critical", null]));
  });
});

describe("task runs' worktrees in the rail", () => {
  it("shows each under its project, named by its branch, and opens it", async () => {
    const project = workspace(1);
    const worktree = workspace(2, { displayName: "task-a8d95171-0000-4000-8000-000000000001" });
    const other = workspace(3);
    const bridge = new FakeBridge({
      task_execution_snapshot: () => ({
        schemaVersion: 1, available: true, lastError: null,
        runs: [{
          id: "10000000-0000-4000-8000-000000000001", taskId: "ZTH-1", taskUuid: "00000000-0000-4000-8000-000000000001", title: "T",
          request: "", sourceWorkspace: project.id, workspace: worktree.id, branch: "zenth/task-1", agentId: "a1", receipt: "r",
          attempt: 1, revision: 0, newProject: false, initialTaskRevision: 1, state: "succeeded", reviewing: false,
          implementationReply: "", summary: "", projectionPending: false, announced: false, stopReceipts: [],
          createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z",
        }],
      }),
    });
    const client = new CommandClient(bridge);
    render(<WorkspaceRail client={client} workspaces={[worktree, other, project]} selectedId={null} onChange={() => {}} onOpen={(w) => opened.push(w.id)} />);
    const rail = within(screen.getByRole("region", { name: "Workspaces" }));
    const branch = await rail.findByText("zenth/task-1");
    const rows = [...document.querySelectorAll<HTMLElement>(".vz-rail-workspace")].map((row) => row.dataset.workspaceId);
    expect(rows).toEqual([other.id, project.id, worktree.id]);
    expect(branch.closest("li")!.dataset.taskOf).toBe(project.id);
    expect(rail.queryByText(/^task-a8d95171/)).toBeNull();
    fireEvent.click(branch);
    expect(opened).toEqual([worktree.id]);
  });
});
