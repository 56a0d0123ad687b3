import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import type { WorkspaceSummary } from "./workspace_list";
import { WorkspaceRail } from "./WorkspaceRail";

const local: WorkspaceSummary = {
  id: "0190c4f2-5a3b-7c1d-8e9f-000000000001",
  displayName: "project-1",
  createdAtUnixMs: 1,
  lastOpenedAtUnixMs: 1,
  pinned: false,
  available: true,
};

const remote: WorkspaceSummary = {
  id: "0190c4f2-5a3b-7c1d-8e9f-000000000002",
  displayName: "app",
  createdAtUnixMs: 2,
  lastOpenedAtUnixMs: 2,
  pinned: false,
  available: true,
  ssh: { host: "build.example", folder: "/home/ada/app", agents: ["codex"] },
};

let opened: string[] = [];

function Harness({ bridge }: { bridge: FakeBridge }) {
  const [list, setList] = useState([local]);
  return (
    <WorkspaceRail client={new CommandClient(bridge)} workspaces={list} selectedId={null} onChange={setList} onOpen={(w) => opened.push(w.id)} />
  );
}

const form = () => screen.queryByRole("form", { name: "Add SSH workspace" });
const field = (name: string) => within(form()!).getByLabelText(name) as HTMLInputElement;
const connect = () => within(form()!).getByRole("button", { name: "Connect" }) as HTMLButtonElement;
const rows = () => Array.from(document.querySelectorAll(".vz-rail-name")).map((node) => node.textContent);
const requests = (bridge: FakeBridge) => bridge.callsOf("connect_ssh_workspace").map((call) => call.args.request);

// Opens the form and types a description; the port stays at its default
// unless given.
function fill(values: { host: string; username?: string; port?: string; folder: string; chooseKey?: boolean }) {
  fireEvent.click(screen.getByRole("button", { name: "Add SSH workspace" }));
  fireEvent.change(field("Machine"), { target: { value: values.host } });
  if (values.username !== undefined) fireEvent.change(field("User name"), { target: { value: values.username } });
  if (values.port !== undefined) fireEvent.change(field("Port"), { target: { value: values.port } });
  fireEvent.change(field("Remote folder"), { target: { value: values.folder } });
  if (values.chooseKey) fireEvent.click(field("Choose a private key file"));
}

const submit = () => fireEvent.submit(form()!);

beforeEach(() => {
  opened = [];
});

describe("the form that adds an SSH workspace", () => {
  it("sends what was typed, shows the answered row at once and opens it", async () => {
    const bridge = new FakeBridge({ connect_ssh_workspace: () => remote });
    render(<Harness bridge={bridge} />);
    fill({ host: "build.example", username: "ada", folder: "~/app", chooseKey: true });
    expect(field("Port").value).toBe("22");
    submit();
    await waitFor(() => expect(rows()).toEqual(["project-1", "app"]));
    expect(screen.getByText("SSH · build.example")).toBeTruthy();
    expect(opened).toEqual([remote.id]);
    expect(form()).toBeNull();
    expect(requests(bridge)).toEqual([{ host: "build.example", username: "ada", folder: "~/app", port: 22, chooseKey: true }]);
  });

  it.each([
    {
      code: "invalid_request",
      message: "Enter a valid machine, username, port and absolute folder (or ~/folder).",
    },
    {
      code: "ssh_auth_denied",
      message:
        "The machine did not accept your SSH key. Velmora signs in with SSH keys or your SSH agent, not passwords. " +
        "Check the username, SSH agent, or key selected in Advanced.",
    },
    { code: "invalid_request", message: "Finish the open workspace connection first." },
  ])("shows the core's sentence ($message) and keeps what was typed", async ({ code, message }) => {
    const bridge = new FakeBridge({ connect_ssh_workspace: () => commandError(code, message) });
    render(<Harness bridge={bridge} />);
    fill({ host: "build.example", username: "ada", port: "2222", folder: "relative" });
    submit();
    expect((await within(form()!).findByRole("alert")).textContent).toBe(message);
    expect([field("Machine").value, field("User name").value, field("Port").value, field("Remote folder").value]).toEqual([
      "build.example",
      "ada",
      "2222",
      "relative",
    ]);
    expect(rows()).toEqual(["project-1"]);
    expect(requests(bridge)).toEqual([{ host: "build.example", username: "ada", folder: "relative", port: 2222, chooseKey: false }]);
    // The next try clears the old sentence while it runs.
    bridge.on("connect_ssh_workspace", () => new Promise(() => {}));
    submit();
    await waitFor(() => expect(within(form()!).queryByRole("alert")).toBeNull());
  });

  it("stays open and silent when the user cancels the key dialog", async () => {
    const bridge = new FakeBridge({ connect_ssh_workspace: () => null });
    render(<Harness bridge={bridge} />);
    fill({ host: "build.example", folder: "/srv/app", chooseKey: true });
    submit();
    await waitFor(() => expect(connect().disabled).toBe(false));
    expect(requests(bridge)).toHaveLength(1);
    expect(form()).not.toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field("Machine").value).toBe("build.example");
    expect(field("Choose a private key file").checked).toBe(true);
    expect(rows()).toEqual(["project-1"]);
    expect(opened).toEqual([]);
  });

  it("runs one connection at a time and waits for it before closing", async () => {
    let answer: (row: WorkspaceSummary) => void = () => {};
    const bridge = new FakeBridge({
      connect_ssh_workspace: () => new Promise((resolve) => (answer = resolve)),
      set_workspace_pinned: () => [{ ...local, pinned: true }],
    });
    const { container } = render(<Harness bridge={bridge} />);
    fill({ host: "build.example", folder: "/srv/app" });
    submit();
    submit();
    await waitFor(() => expect(connect().disabled).toBe(true));
    expect(within(form()!).getByText("Connecting…")).toBeTruthy();
    submit();
    fireEvent.keyDown(field("Machine"), { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Add SSH workspace" }));
    expect(form()).not.toBeNull();
    expect(requests(bridge)).toHaveLength(1);
    // The list changes while the machine is probed; the answer adds to it.
    fireEvent.click(screen.getByRole("button", { name: "Actions for project-1" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Pin" }));
    await waitFor(() => expect(container.querySelector("[data-pinned]")).not.toBeNull());
    answer(remote);
    await waitFor(() => expect(rows()).toEqual(["project-1", "app"]));
    expect(container.querySelector("[data-pinned]")).not.toBeNull();
    expect(form()).toBeNull();
  });

  it.each([
    { what: "no machine", values: { host: " ", folder: "/srv/app" } },
    { what: "no folder", values: { host: "build.example", folder: "" } },
    { what: "no port", values: { host: "build.example", port: "", folder: "/srv/app" } },
  ])("sends nothing with $what, and Escape closes it", ({ values }) => {
    const bridge = new FakeBridge({ connect_ssh_workspace: () => remote });
    render(<Harness bridge={bridge} />);
    fill(values);
    expect(connect().disabled).toBe(true);
    submit();
    expect(requests(bridge)).toEqual([]);
    fireEvent.keyDown(field("Remote folder"), { key: "Escape" });
    expect(form()).toBeNull();
  });
});
