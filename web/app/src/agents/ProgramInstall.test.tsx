import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { FakeTerminals, fakeViews } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { type Availability, ReplaceEngineAvailability } from "../chat/chat_engines";
import { ProgramInstall, ProgramInstallCalls } from "./ProgramInstall";
import { agentsApi } from "./agents_api";

const kLine = "npm install -g @google/gemini-cli";
const kInstallId = "0190c4f2-5a3b-4c1d-8e9f-0000000000aa";

const found: Availability = {
  schemaVersion: 1,
  scope: "native",
  phase: "ready",
  hasProbed: true,
  isLoading: false,
  teammates: [{ engine: "gemini", installed: true, verified: true }],
};

// The install controls over a core whose plan, start and completion the
// test answers, and terminals that the test ends.
function show(plan: () => unknown = () => ({ schemaVersion: 1, engine: "gemini", action: "install", displayLine: kLine, methodKind: "shell", docsUrl: "https://github.com/google-gemini/gemini-cli" })) {
  const bridge = new FakeBridge();
  const terminals = new FakeTerminals().install(bridge);
  bridge
    .on("plan_agent_install", plan)
    .on("start_agent_install", async (args) => {
      const request = args.request as { sessionId: string; columns: number; rows: number };
      await bridge.invoke("start_terminal", { request });
      return { schemaVersion: 1, installId: kInstallId, sessionId: request.sessionId, engine: "gemini", action: "install", displayLine: kLine };
    })
    .on("complete_agent_install", () => ({ schemaVersion: 1, engine: "gemini", action: "install", detected: true, availability: found }));
  const client = new CommandClient(bridge);
  const replaced: Availability[] = [];
  render(
    <ProgramInstallCalls.Provider value={{ client, api: agentsApi(client) }}>
      <ReplaceEngineAvailability.Provider value={(view) => replaced.push(view)}>
        <ProgramInstall engine="gemini" name="Gemini CLI" createView={fakeViews} />
      </ReplaceEngineAvailability.Provider>
    </ProgramInstallCalls.Provider>,
  );
  return { bridge, terminals, replaced };
}

describe("installing a missing program", () => {
  it("shows the core's exact line, runs nothing before the confirmation, and completes with a fresh probe", async () => {
    const { bridge, terminals, replaced } = show();
    expect((await screen.findByText(kLine)).className).toBe("vz-agents-install");
    fireEvent.click(screen.getByRole("button", { name: "Install Gemini CLI…" }));
    expect(screen.getByRole("group", { name: "Install Gemini CLI" }).textContent).toContain(kLine);
    expect(bridge.callsOf("start_agent_install")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "Run the install" }));
    await waitFor(() => expect(document.querySelector(".vz-terminal")?.getAttribute("data-phase")).toBe("running"));
    const starts = bridge.callsOf("start_agent_install");
    expect(starts.length).toBeGreaterThanOrEqual(2);
    const first = starts[0]!.args.request as Record<string, unknown>;
    expect(first).toMatchObject({ engine: "gemini", action: "install", confirmedByBuilder: true });
    // The pane's own start rejoins the same session.
    expect((starts[1]!.args.request as Record<string, unknown>).sessionId).toBe(first.sessionId);

    terminals.get(first.sessionId as string).exit(0);
    await waitFor(() => expect(bridge.callsOf("complete_agent_install")).toHaveLength(1));
    expect(bridge.callsOf("complete_agent_install")[0]!.args.request).toMatchObject({ engine: "gemini", installId: kInstallId, exitCode: 0 });
    await waitFor(() => expect(replaced).toEqual([found]));
    expect(screen.getByRole("status").textContent).toBe("Gemini CLI is installed.");
  });

  it("offers no install where this machine cannot plan one, and looks again on request", async () => {
    const { bridge, replaced } = show(() => commandError("invalid_request", "The engine has no installer."));
    bridge.on("reprobe_agent_availability", () => found);
    fireEvent.click(await screen.findByRole("button", { name: "Check again" }));
    await waitFor(() => expect(replaced).toEqual([found]));
    expect(screen.queryByRole("button", { name: "Install Gemini CLI…" })).toBeNull();
    expect(bridge.callsOf("start_agent_install")).toHaveLength(0);
  });
});
