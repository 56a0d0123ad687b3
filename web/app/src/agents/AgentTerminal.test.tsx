import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { FakeAgents } from "../../test/fake_agents";
import { FakeTerminals, fakeViews } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { AgentTerminal } from "./AgentTerminal";
import type { AgentEngine } from "./agent_types";
import { agentsApi } from "./agents_api";

type Restore = { kind: string; reason?: string } | undefined;

// A standing Agent's pane over fake terminals whose start reports `restore`.
function show(restore: Restore, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}, engine: AgentEngine = "gemini") {
  const fake = new FakeAgents();
  const agent = fake.add("Sentinel", { engine });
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
  render(<AgentTerminal client={client} api={agentsApi(client)} agentId={agent} engine={engine} createView={fakeViews} />);
  return { bridge, agent, terminals };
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

});

// A decision of the fake service.
const decision = (action: string, more: Record<string, unknown> = {}) => ({
  action, prompt: "", reason: "", objective: "", model: "", turnsRemaining: 10, objectivesRemaining: 0, ...more,
});

type AutoCall = {
  generation: number;
  runId: string;
  sessionId: string;
  turn: { task: string; mode: string; transcript: string; turnsCompleted: number; previousPrompts: string[]; objective?: string; objectivesCompleted: number; completedObjectives: string[] };
};
const autoCalls = (bridge: FakeBridge) => bridge.callsOf("autopilot_next").map((call) => call.args.request as AutoCall);

// Starts a run with a task, or in another mode than the task mode.
async function startAuto(task: string, mode = "task") {
  await waitFor(() => expect(pane().dataset.phase).toBe("running"));
  const auto = screen.getByRole("form", { name: "Auto" });
  fireEvent.change(within(auto).getByRole("combobox", { name: "Auto mode" }), { target: { value: mode } });
  if (mode === "task") fireEvent.change(within(auto).getByRole("textbox", { name: "Auto task" }), { target: { value: task } });
  fireEvent.click(within(auto).getByRole("button", { name: "Start Auto" }));
  return auto;
}

describe("Auto on an Agent's terminal", () => {
  afterEach(() => vi.useRealTimers());

  it("types three prompts as bracketed pastes, sends the screen with line feeds only, and ends when the service says done", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const answers = [
      decision("prompt", { prompt: "Run the tests" }),
      decision("prompt", { prompt: "Fix the failing one\r\nthen rerun" }),
      decision("wait"),
      decision("prompt", { prompt: "Commit it" }),
      decision("complete", { reason: "The tests pass." }),
    ];
    const { bridge, terminals } = show(undefined, { autopilot_next: () => answers.shift() });
    const auto = await startAuto("Make the tests pass");
    const session = pane().dataset.sessionId!;
    terminals.get(session).emit("\u001b[1mready\u001b[0m\r\n> a\rb\n");
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(await within(auto).findByText("Auto finished: The tests pass.")).toBeTruthy();
    expect(terminals.get(session).input).toBe(
      "\u001b[200~Run the tests\u001b[201~\r\u001b[200~Fix the failing one\nthen rerun\u001b[201~\r\u001b[200~Commit it\u001b[201~\r",
    );
    const calls = autoCalls(bridge);
    expect(calls.map((call) => call.generation)).toEqual([1, 2, 3, 4, 5]);
    expect(new Set(calls.map((call) => call.runId)).size).toBe(1);
    expect(calls.map((call) => call.turn.turnsCompleted)).toEqual([0, 1, 2, 2, 3]);
    expect(calls.at(-1)!.turn.previousPrompts).toEqual(["Run the tests", "Fix the failing one\nthen rerun", "Commit it"]);
    for (const call of calls.slice(1)) expect(call.turn.transcript).toContain("ready\n> a\nb\n");
    for (const call of calls) expect(call.turn.transcript).not.toMatch(/[\r\u001b]/);
    expect(within(auto).getByRole("button", { name: "Start Auto" })).toBeTruthy();
  });

  it("stops with a sentence, typing nothing more, once the pane's agent has exited", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { bridge, terminals } = show(undefined, { autopilot_next: () => decision("prompt", { prompt: "Keep going" }) });
    const auto = await startAuto("Watch the build");
    const session = pane().dataset.sessionId!;
    await waitFor(() => expect(terminals.get(session).input).toContain("Keep going"));
    terminals.get(session).exit(0);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(await within(auto).findByText("The agent is no longer running, so Auto stopped.")).toBeTruthy();
    expect(terminals.get(session).input).toBe("\u001b[200~Keep going\u001b[201~\r");
    expect(bridge.callsOf("autopilot_next")).toHaveLength(1);
  });

  it("is stopped by the user, which cancels the request the core holds", async () => {
    let answer: (value: unknown) => void = () => {};
    const { bridge } = show(undefined, {
      autopilot_next: () => new Promise((resolve) => (answer = resolve)),
      cancel_autopilot: () => null,
    });
    const auto = await startAuto("Tidy up");
    fireEvent.click(await within(auto).findByRole("button", { name: "Stop Auto" }));
    await waitFor(() => expect(bridge.callsOf("cancel_autopilot")).toHaveLength(1));
    const asked = autoCalls(bridge)[0]!;
    expect(bridge.callsOf("cancel_autopilot")[0]!.args.request).toMatchObject({ runId: asked.runId, generation: 1, sessionId: asked.sessionId });
    answer(decision("prompt", { prompt: "too late" }));
    await waitFor(() => expect(within(auto).getByRole("button", { name: "Start Auto" })).toBeTruthy());
    expect(bridge.callsOf("write_terminal")).toHaveLength(0);
  });

  it("shows a refusal of the service as it stands", async () => {
    const { bridge } = show(undefined, {
      autopilot_next: () => commandError("autopilot_turn_limit", "Auto reached its turn limit."),
    });
    const auto = await startAuto("Tidy up");
    expect(await within(auto).findByText("Auto reached its turn limit.")).toBeTruthy();
    expect(bridge.callsOf("write_terminal")).toHaveLength(0);
  });

  it("gives an engine that takes a fresh terminal per objective a new one for the next objective, in the same run", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const answers = [decision("advance", { objective: "Write the docs" }), decision("complete")];
    const { bridge } = show(undefined, {
      autopilot_next: () => answers.shift(),
      restart_agent_terminal_for_autopilot: (args) => ({
        sessionId: (args.request as { newSessionId: string }).newSessionId,
        attachedToExisting: false,
        host: { backend: "posix", buildNumber: null },
      }),
    });
    const auto = await startAuto("", "dream");
    const first = pane().dataset.sessionId!;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(await within(auto).findByText("Auto finished.")).toBeTruthy();
    const restart = bridge.callsOf("restart_agent_terminal_for_autopilot")[0]!.args.request as Record<string, unknown>;
    const calls = autoCalls(bridge);
    expect(restart).toMatchObject({ oldSessionId: first, runId: calls[0]!.runId, generation: 1, prompt: "Write the docs" });
    await waitFor(() => expect(pane().dataset.sessionId).toBe(restart.newSessionId));
    expect(calls[1]).toMatchObject({ sessionId: restart.newSessionId, generation: 2, turn: { mode: "dream", task: "", objective: "Write the docs" } });
  });

  const modes = [
    { mode: "complete", label: "Complete the work" },
    { mode: "harden", label: "Harden" },
    { mode: "review", label: "Review" },
    { mode: "dream", label: "Dream up objectives" },
  ];

  it.each(modes)("starts in the $mode mode without a task of the user's", async ({ mode, label }) => {
    const { bridge } = show(undefined, { autopilot_next: () => decision("complete") });
    await waitFor(() => expect(pane().dataset.phase).toBe("running"));
    const auto = screen.getByRole("form", { name: "Auto" });
    expect(within(auto).getByRole("option", { name: label })).toBeTruthy();
    // A typed task does not travel into another mode.
    fireEvent.change(within(auto).getByRole("textbox", { name: "Auto task" }), { target: { value: "left behind" } });
    fireEvent.change(within(auto).getByRole("combobox", { name: "Auto mode" }), { target: { value: mode } });
    expect(within(auto).queryByRole("textbox", { name: "Auto task" })).toBeNull();
    fireEvent.click(within(auto).getByRole("button", { name: "Start Auto" }));
    expect(await within(auto).findByText("Auto finished.")).toBeTruthy();
    expect(autoCalls(bridge)[0]!.turn).toMatchObject({ mode, task: "", objectivesCompleted: 0, completedObjectives: [] });
    expect(autoCalls(bridge)[0]!.turn.objective).toBeUndefined();
  });

  it("cannot start the task mode with a blank task", async () => {
    show(undefined);
    await waitFor(() => expect(pane().dataset.phase).toBe("running"));
    const auto = screen.getByRole("form", { name: "Auto" });
    const start = within(auto).getByRole<HTMLButtonElement>("button", { name: "Start Auto" });
    expect(start.disabled).toBe(true);
    fireEvent.change(within(auto).getByRole("textbox", { name: "Auto task" }), { target: { value: "   " } });
    expect(start.disabled).toBe(true);
    fireEvent.change(within(auto).getByRole("combobox", { name: "Auto mode" }), { target: { value: "review" } });
    expect(start.disabled).toBe(false);
  });

  it("dreams on an engine that keeps its terminal: each next objective's prompt is typed, and the one before counts as completed", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const answers = [
      decision("advance", { objective: "Map the code", prompt: "Start by mapping the code" }),
      decision("prompt", { prompt: "Go on" }),
      decision("advance", { objective: "Write the docs", prompt: "Now write the docs" }),
      decision("complete", { reason: "Both done." }),
    ];
    const { bridge, terminals } = show(undefined, { autopilot_next: () => answers.shift() }, "claude-code");
    const auto = await startAuto("", "dream");
    const session = pane().dataset.sessionId!;
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(await within(auto).findByText("Auto finished: Both done.")).toBeTruthy();
    expect(terminals.get(session).input).toBe(
      "\u001b[200~Start by mapping the code\u001b[201~\r\u001b[200~Go on\u001b[201~\r\u001b[200~Now write the docs\u001b[201~\r",
    );
    expect(bridge.callsOf("restart_agent_terminal_for_autopilot")).toHaveLength(0);
    const turns = autoCalls(bridge).map(({ turn }) => [turn.objective, turn.objectivesCompleted, turn.completedObjectives]);
    expect(turns).toEqual([
      [undefined, 0, []],
      ["Map the code", 0, []],
      ["Map the code", 0, []],
      ["Write the docs", 1, ["Map the code"]],
    ]);
  });
});
