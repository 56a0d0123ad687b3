import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { PaneConversations, engineOfRuntime } from "./PaneConversations";

const kPane = { workspaceId: "w1", paneId: "p1", engine: "claude-code" as const };

describe("a pane's conversations", () => {
  it("lists the earlier ones and records the one chosen", async () => {
    const bridge = new FakeBridge({
      agent_pane_history: () => ({ schemaVersion: 1, conversations: [{ key: "k1", archivedAtUnixMs: Date.UTC(2026, 0, 2) }] }),
      agent_pane_resume_choice: () => ({ schemaVersion: 1, changed: true }),
    });
    render(<PaneConversations client={new CommandClient(bridge)} {...kPane} />);
    fireEvent.click(screen.getByRole("button", { name: "Conversations" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: /^Earlier conversation/ }));
    await screen.findByText("The pane follows this choice the next time its agent starts.");
    expect(bridge.callsOf("agent_pane_resume_choice")[0]!.args).toEqual({
      request: { schemaVersion: 1, ...kPane, choice: { kind: "previous", key: "k1" } },
    });
  });

  it("shows the core's refusal as its sentence", async () => {
    const bridge = new FakeBridge({
      agent_pane_history: () => ({ schemaVersion: 1, conversations: [] }),
      agent_pane_resume_choice: () => commandError("agent_pane_not_found", "That pane is no longer open."),
    });
    render(<PaneConversations client={new CommandClient(bridge)} {...kPane} />);
    fireEvent.click(screen.getByRole("button", { name: "Conversations" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Start fresh" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("That pane is no longer open."));
  });

  it.each([
    [{ kind: "workspaceLaunch", paneId: "p", engine: "codex" }, "codex"],
    [{ kind: "workspaceLaunch", paneId: "p", engine: "terminal" }, null],
    [{ kind: "workspaceLaunch", paneId: "p" }, null],
    [undefined, null],
  ])("reads the program of %j", (runtime, engine) => {
    expect(engineOfRuntime(runtime)).toBe(engine);
  });
});
