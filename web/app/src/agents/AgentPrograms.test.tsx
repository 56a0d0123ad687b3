import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { type Availability, ChatEngines, ReplaceEngineAvailability } from "../chat/chat_engines";
import { AgentPrograms } from "./AgentPrograms";
import { ProgramInstallCalls } from "./ProgramInstall";
import { kAgentEngines } from "./agent_types";
import { agentsApi } from "./agents_api";

function availability(installed: readonly string[], diagnostics: Record<string, string> = {}): Availability {
  return {
    schemaVersion: 1,
    scope: "native",
    phase: "ready",
    hasProbed: true,
    isLoading: false,
    teammates: kAgentEngines.map((engine) => ({
      engine,
      installed: installed.includes(engine),
      verified: installed.includes(engine),
      ...(diagnostics[engine] ? { diagnostic: diagnostics[engine] } : {}),
    })),
  };
}

function Screen({ client, first }: { client: CommandClient; first: Availability | null }) {
  const [view, setView] = useState(first);
  return (
    <ChatEngines.Provider value={view}>
      <ReplaceEngineAvailability.Provider value={setView}>
        <ProgramInstallCalls.Provider value={{ client, api: agentsApi(client) }}>
          <AgentPrograms />
        </ProgramInstallCalls.Provider>
      </ReplaceEngineAvailability.Provider>
    </ChatEngines.Provider>
  );
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".vz-agent-program-list li")].map((li) => li.dataset.engine);

describe("the agent programs list", () => {
  it("is drawn while the probe runs, then puts installed programs first with what the probe said", async () => {
    const bridge = new FakeBridge({ reprobe_agent_availability: () => availability(["gemini"], { codex: "codex is not on the search path." }) });
    render(<Screen client={new CommandClient(bridge)} first={null} />);
    expect(screen.getByRole("status").textContent).toBe("Looking for agent programs…");
    expect(rows()).toContain("claude-code");
    // Nothing is known yet: no program shows as installed or offers a sign-in.
    const claude = document.querySelector<HTMLElement>('[data-engine="claude-code"]')!;
    expect(claude.textContent).toContain("Checking…");
    expect(within(claude).queryByRole("button")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await waitFor(() => expect(rows().slice(0, 2)).toEqual(["gemini", "claude-code"]));
    expect(screen.getByText("codex is not on the search path.")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("says once where it looked for the missing programs, and each row what was not found", async () => {
    const where = (names: string) =>
      `${names} was not found on the PATH Velmora started with, nor in ~/.local/bin, ~/.cargo/bin. If the tool is ` +
      "managed by mise, run `mise reshim` so its shim exists, then select Check again. If you changed PATH while Velmora was open, restart Velmora.";
    const view = availability(["claude-code"], {
      codex: where("`codex`"),
      "github-copilot": where("`copilot` or `github-copilot`"),
      gemini: "`gemini` is installed, but the interpreter named on its first line no longer exists.",
    });
    render(<Screen client={new CommandClient(new FakeBridge())} first={view} />);
    const shared = [...document.querySelectorAll(".vz-agent-program-where")];
    expect(shared.map((p) => p.textContent)).toEqual([`A program marked Not installed${where("").slice(0)}`]);
    const said = (engine: string) => document.querySelector(`[data-engine="${engine}"] .vz-agent-program-diagnostic`)?.textContent;
    expect(said("codex")).toBe("`codex` was not found.");
    expect(said("github-copilot")).toBe("`copilot` or `github-copilot` was not found.");
    expect(said("gemini")).toBe("`gemini` is installed, but the interpreter named on its first line no longer exists.");
    expect(document.body.textContent).toContain("Check again");
    expect(document.body.textContent).not.toContain("Look again");
  });

  it("shows the sign-in's exact line before anything runs, and a refused plan as its sentence", async () => {
    const bridge = new FakeBridge({
      plan_agent_install: (args) => {
        const { engine, action } = args.request as { engine: string; action: string };
        if (action === "prerequisite") commandError("agent_install_unavailable", "Codex needs nothing else on this computer.");
        return { schemaVersion: 1, engine, action, displayLine: "claude /login", methodKind: "shell", docsUrl: "https://example.invalid" };
      },
    });
    render(<Screen client={new CommandClient(bridge)} first={availability(["claude-code"])} />);
    const claude = within(document.querySelector<HTMLElement>('[data-engine="claude-code"]')!);
    fireEvent.click(claude.getByRole("button", { name: "Sign in…" }));
    fireEvent.click(await claude.findByRole("button", { name: "Sign in to Claude Code…" }));
    expect(claude.getByRole("group", { name: "Sign in to Claude Code" }).textContent).toContain("claude /login");
    expect(bridge.callsOf("start_agent_install")).toHaveLength(0);

    const codex = within(document.querySelector<HTMLElement>('[data-engine="codex"]')!);
    fireEvent.click(codex.getByRole("button", { name: "Prerequisites…" }));
    await codex.findByText("Codex needs nothing else on this computer.");
  });
});
