import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { FakeAgents } from "../../test/fake_agents";
import { FakeTerminals, fakeViews } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { AgentTerminal } from "./AgentTerminal";
import { agentsApi } from "./agents_api";

type Restore = { kind: string; reason?: string } | undefined;

// A standing Agent's pane over fake terminals whose start reports `restore`.
function show(restore: Restore, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const fake = new FakeAgents();
  const agent = fake.add("Sentinel", { engine: "gemini" });
  const bridge = fake.bridge(handlers);
  // The same terminals behind a second bridge answer the plain start.
  const terminals = new FakeTerminals().install(bridge);
  const plain = new FakeBridge();
  terminals.install(plain);
  bridge.on("start_terminal", async (args) => ({
    ...((await plain.invoke("start_terminal", args)) as object),
    ...(restore ? { restore } : {}),
  }));
  const client = new CommandClient(bridge);
  render(<AgentTerminal client={client} api={agentsApi(client)} agentId={agent} createView={fakeViews} />);
  return { bridge, agent };
}

const pane = () => document.querySelector<HTMLElement>(".vz-terminal")!;

describe("a standing Agent's terminal", () => {
  const cases: { restore: Restore; sentence: string | null }[] = [
    { restore: { kind: "startedFresh", reason: "namedAgent" }, sentence: "Started fresh: its first start in this run of Velmora." },
    { restore: { kind: "startedFresh", reason: "noConversation" }, sentence: "Started fresh: there was no conversation to reopen." },
    { restore: { kind: "resumedAtRoot" }, sentence: "Reopened its previous conversation in the workspace folder, since its own folder is gone." },
    { restore: { kind: "reattached" }, sentence: "Rejoined its terminal, which was still running." },
    { restore: undefined, sentence: null },
  ];

  it.each(cases)("shows what its start did about the last session: $restore.kind $restore.reason", async ({ restore, sentence }) => {
    const { bridge, agent } = show(restore);
    await waitFor(() => expect(pane().dataset.phase).toBe("running"));
    expect(bridge.callsOf("start_terminal")[0]!.args.request).toMatchObject({ owner: { kind: "agent", agentId: agent } });
    const status = within(pane()).queryByRole("status");
    if (sentence === null) {
      expect(status).toBeNull();
      return;
    }
    expect(status!.textContent).toBe(sentence);
    expect(status!.dataset.restore).toBe(restore!.kind);
    // A click puts it away.
    fireEvent.click(status!);
    expect(within(pane()).queryByRole("status")).toBeNull();
  });

  it("asks for an Auto restart of its own pane and shows that this build has no Auto", async () => {
    const { bridge, agent } = show(undefined, {
      restart_agent_terminal_for_autopilot: () => commandError("unavailable", "Auto is not available in this build of Velmora."),
    });
    await waitFor(() => expect(pane().dataset.phase).toBe("running"));
    const auto = screen.getByRole("form", { name: "Auto" });
    const button = within(auto).getByRole("button", { name: "Restart with Auto" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(within(auto).getByRole("textbox", { name: "Auto objective" }), { target: { value: "Watch the nightly build" } });
    fireEvent.click(button);

    const alert = await within(auto).findByRole("alert");
    expect(alert.textContent).toBe("Auto is not available in this build of Velmora.");
    expect(alert.dataset.kind).toBe("unavailable");
    const started = bridge.callsOf("start_terminal")[0]!.args.request as { sessionId: string; owner: { paneId: string } };
    const request = bridge.callsOf("restart_agent_terminal_for_autopilot")[0]!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({
      oldSessionId: started.sessionId,
      agentId: agent,
      paneId: started.owner.paneId,
      generation: 1,
      prompt: "Watch the nightly build",
    });
    expect(request.newSessionId).not.toBe(started.sessionId);
    // The pane keeps its terminal and the objective stays typed.
    expect(pane().dataset.sessionId).toBe(started.sessionId);
    expect((within(auto).getByRole("textbox", { name: "Auto objective" }) as HTMLInputElement).value).toBe("Watch the nightly build");
  });
});
