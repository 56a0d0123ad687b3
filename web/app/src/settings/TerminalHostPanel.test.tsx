import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { TerminalHostPanel } from "./TerminalHostPanel";

function view(keepAgentsRunning: boolean | null, status: object = { mode: "disabled" }) {
  return {
    schemaVersion: 1,
    status,
    saveScrollback: true,
    gate: { enabled: keepAgentsRunning === true, reason: "builderSetting", keepAgentsRunning, platformDefault: false },
  };
}

const kHost = {
  mode: "host",
  pid: 4242,
  appVersion: "0.3.4",
  startedAtUnixMs: 1,
  sessions: 2,
  liveSessions: 1,
  persistence: true,
  mayDieWithApp: false,
  draining: false,
};

const session = {
  sessionId: "0190c4f2-5a3b-7c1d-8e9f-0000000000b1",
  kind: "terminal",
  title: "build",
  workspaceName: "velmora",
  alive: true,
  attached: false,
};

function core() {
  let keep: boolean | null = null;
  let sessions = [session];
  const bridge = new FakeBridge({
    terminal_host_status: () => view(keep, keep ? kHost : { mode: "disabled" }),
    terminal_host_sessions_list: () => ({ schemaVersion: 1, sessions }),
    terminal_host_set_keep_agents_running: (args) => {
      keep = (args.request as { enabled: boolean }).enabled;
      return view(keep);
    },
    terminal_host_session_kill: () => {
      sessions = [];
      return null;
    },
    terminal_host_restart: () => commandError("terminal_host_unavailable", "The terminal host didn't answer. Try again in a moment."),
  });
  return bridge;
}

function show(bridge: FakeBridge) {
  render(<TerminalHostPanel client={new CommandClient(bridge)} />);
}

describe("the terminal host panel", () => {
  it("says what keeping terminals running does and turns it on", async () => {
    const bridge = core();
    show(bridge);
    expect(await screen.findByText("Terminals run inside Velmora and end when it quits.")).toBeTruthy();
    expect(screen.getByText(/Off unless you turn it on/)).toBeTruthy();
    const keep = screen.getByRole("checkbox", { name: "Keep terminals running after Velmora quits" }) as HTMLInputElement;
    expect(keep.checked).toBe(false);
    fireEvent.click(keep);
    await waitFor(() => expect(screen.getByText(/The terminal host \(process 4242\) keeps 1 running terminals of 2/)).toBeTruthy());
    expect(bridge.callsOf("terminal_host_set_keep_agents_running").map((c) => c.args.request)).toEqual([{ schemaVersion: 1, enabled: true }]);
    expect((screen.getByRole("checkbox", { name: "Keep terminals running after Velmora quits" }) as HTMLInputElement).checked).toBe(true);
  });

  it("ends a session only after the second click", async () => {
    const bridge = core();
    show(bridge);
    const list = await screen.findByRole("list", { name: "Terminal host sessions" });
    expect(within(list).getByText("build · velmora")).toBeTruthy();
    fireEvent.click(within(list).getByRole("button", { name: "End" }));
    expect(bridge.callsOf("terminal_host_session_kill")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "End this terminal" }));
    expect(await screen.findByText("The terminal host holds no sessions.")).toBeTruthy();
    expect(bridge.callsOf("terminal_host_session_kill").map((c) => c.args.request)).toEqual([
      { schemaVersion: 1, confirmedByBuilder: true, sessionId: session.sessionId },
    ]);
  });

  it("shows a failed restart as its sentence", async () => {
    show(core());
    fireEvent.click(await screen.findByRole("button", { name: "Restart terminal host" }));
    fireEvent.click(screen.getByRole("button", { name: "End every terminal and restart" }));
    expect(await screen.findByText("The terminal host didn't answer. Try again in a moment.")).toBeTruthy();
  });
});
