import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { FakeTerminals, fakeViews } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { TerminalPane } from "./TerminalPane";

const kSession = "0190c4f2-5a3b-7c1d-8e9f-00000000d1c7";

const take = (phase: string, transcript = "") => ({ schemaVersion: 1, requestId: "t", phase, level: 0.3, durationMs: 0, transcript, error: null });

describe("dictation in a terminal pane", () => {
  it("types the take's text at the shell's cursor as a paste", async () => {
    const terminals = new FakeTerminals();
    let reads = 0;
    const bridge = new FakeBridge({
      read_dictation_settings: () => ({ schemaVersion: 1, mode: "cloud", language: "auto", cuesEnabled: true }),
      start_dictation: () => take("recording"),
      read_dictation: () => (++reads < 3 ? take("recording") : take("done", "git status")),
      stop_dictation: () => null,
    });
    terminals.install(bridge);
    const { container } = render(
      <TerminalPane
        client={new CommandClient(bridge)}
        sessionId={kSession}
        owner={{ kind: "agent", agentId: "a", paneId: "p" }}
        focused
        onFocus={() => {}}
        onRestart={() => {}}
        createView={fakeViews}
      />,
    );
    await waitFor(() => expect(terminals.terminals.has(kSession)).toBe(true));
    const pane = container.querySelector(".vz-terminal-screen")!;
    // The settings are read before the shortcut counts.
    await waitFor(() => expect(bridge.callsOf("read_dictation_settings")).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    fireEvent.keyDown(pane, { key: " ", code: "Space", ctrlKey: true, shiftKey: true });
    expect(await screen.findByRole("status", { name: "Dictation" })).toBeTruthy();
    fireEvent.keyUp(pane, { key: " ", code: "Space", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(terminals.get(kSession).input).toBe("git status"));
    expect(screen.queryByRole("status", { name: "Dictation" })).toBeNull();
    expect(bridge.callsOf("stop_dictation")).toHaveLength(1);
  });
});
